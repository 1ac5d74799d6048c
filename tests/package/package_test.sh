#!/usr/bin/env bash
# The Debian package, built from this build tree's own executables with the package's CPack
# configuration (gzip instead of xz to save time), then checked as a system would see it:
# its control fields and files, the desktop entry and AppStream metadata, and a start of its
# tavrin-server from a read-only program folder with a fresh home folder, before and after a
# newer package is unpacked over it.
# Usage: package_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-package-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -9 "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
has() { grep -qF -- "$2" <<<"$1" || fail "$3: missing \"$2\""; }

# --- Build the package ------------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
package="$work/out/tavrin_${version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || fail "no $package: $(ls "$work/out")"

# --- Control fields and files -----------------------------------------------------------------
info=$(dpkg-deb --info "$package")
has "$info" "Package: tavrin" "control"
has "$info" "Version: $version" "control"
has "$info" "Section: education" "control"
depends=$(dpkg-deb --field "$package" Depends)
for needed in libc6 libstdc++6 libcurl4 libssl3 libespeak-ng1 libportaudio2 espeak-ng-data; do
  has "$depends" "$needed" "Depends"
done
recommends=$(dpkg-deb --field "$package" Recommends)
has "$recommends" "chromium" "Recommends"
has "$recommends" "nodejs" "Recommends"

contents=$(dpkg-deb --contents "$package")
expected=(
  ./opt/tavrin/tavrin-server ./opt/tavrin/tavrin-fake-provider
  ./opt/tavrin/resources/.tavrin-packaged ./opt/tavrin/resources/index.html
  ./opt/tavrin/resources/config.ini ./opt/tavrin/resources/web/ai_config.html
  ./opt/tavrin/resources/web/js/qrcode.min.js ./opt/tavrin/resources/我的课件/teach/index.html
  "./usr/bin/tavrin-server -> /opt/tavrin/tavrin-server"
  "./usr/bin/tavrin-fake-provider -> /opt/tavrin/tavrin-fake-provider"
  ./usr/share/man/man1/tavrin-server.1.gz
  "./lib/systemd/system/tavrin-server@.service"
)
window=false
[ -x "$build/tavrin" ] && window=true
if $window; then
  expected+=(
    ./opt/tavrin/tavrin "./usr/bin/tavrin -> /opt/tavrin/tavrin"
    ./usr/share/applications/org.tavrin.Tavrin.desktop
    ./usr/share/metainfo/org.tavrin.Tavrin.metainfo.xml
    ./usr/share/icons/hicolor/scalable/apps/org.tavrin.Tavrin.svg
    ./usr/share/icons/hicolor/48x48/apps/org.tavrin.Tavrin.png
    ./usr/share/icons/hicolor/256x256/apps/org.tavrin.Tavrin.png
  )
  has "$depends" "qt6-qpa-plugins" "Depends"
fi
for path in "${expected[@]}"; do has "$contents" "$path" "contents"; done
# Nothing that a development run stored in the build tree, and nothing in a home folder.
if grep -E '/web/uploads/|/web/.*\.ini$|\./home/|\./root/' <<<"$contents"; then fail "contents: stray files"; fi

# --- Extract, validate the desktop files ------------------------------------------------------
root="$work/root"
dpkg-deb -x "$package" "$root"
if $window; then
  desktop="$root/usr/share/applications/org.tavrin.Tavrin.desktop"
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  appstreamcli validate --no-net "$root/usr/share/metainfo/org.tavrin.Tavrin.metainfo.xml" >"$work/appstream.log" 2>&1 \
    || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
  grep -q '^Exec=tavrin$' "$desktop" || fail "desktop Exec"
  grep -q '^Name\[zh_CN\]=Tavrin 教师工作台$' "$desktop" || fail "desktop Name"
fi
# grep reads to the end here: with pipefail, "grep -q" would stop at the first match and the
# writer, cut off, would fail the pipeline.
gzip -dc "$root/usr/share/man/man1/tavrin-server.1.gz" | grep '^\.TH TAVRIN-SERVER 1' >/dev/null || fail "man page"

# --- Start from a read-only program folder with a fresh home ----------------------------------
program="$root/opt/tavrin"
home="$work/home"
teacher="$home/Tavrin"
mkdir -p "$home"
chmod -R a-w "$program"
snapshot() { (cd "$program" && find . -printf '%p %s %T@ %m\n' | LC_ALL=C sort | md5sum); }
before=$(snapshot)

port=""
start_server() {
  local log=$1
  HOME="$home" "$program/tavrin-server" --http-port 0 --https-port 0 --teacher-port 0 --bind 127.0.0.1 >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 300); do
    port=$(sed -n 's/.*HTTP 服务已启动.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n1)
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$log"; fail "server exited"; }
    sleep 0.1
  done
  cat "$log"
  fail "server did not start"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}
get() { curl -fsS --max-time 20 "http://127.0.0.1:$port$1"; }

record_dir="$teacher/我的课件/teach/data/随堂测验"
deleted_record="$record_dir/20250318_101203_S001_3f9a1c07.json"
changed_record="$record_dir/20250318_101248_S002_b41e06d2.json"

start_server "$work/first.log"
first=$(cat "$work/first.log")
has "$first" "[INFO] 教师文件夹: $teacher" "first start"
has "$first" "[OK] 恢复 config.ini：$teacher/config.ini" "first start"
for file in index.html config.ini data/placed-files.txt 我的课件/teach/index.html; do
  [ -f "$teacher/$file" ] || fail "not restored: $file"
done
[ -f "$deleted_record" ] || fail "sample record not restored"
get / | grep '<html' >/dev/null || fail "home page"
get /我的课件/teach/index.html >/dev/null || fail "starter page"
get /ai_config.html >/dev/null || fail "front end page"

# The teacher saves a key, deletes one sample record and edits another.
printf '[TEXT]\nbase_url = http://127.0.0.1:9\napi_key = sk-teacher-key\nmodel = m\n' >"$teacher/config.ini"
rm "$deleted_record"
printf '{"name": "teacher edited"}\n' >"$changed_record"
stop_server
[ "$(snapshot)" = "$before" ] || fail "the program folder was changed"

# A restart keeps the deletion.
start_server "$work/second.log"
stop_server
[ ! -e "$deleted_record" ] || fail "a deleted sample record came back after a restart"

# --- A newer package unpacked over the older one ----------------------------------------------
raw="$work/raw"
dpkg-deb -R "$package" "$raw"
sed -i "s/^Version: .*/Version: ${version}+newer/" "$raw/DEBIAN/control"
printf '\n<!-- newer -->\n' >>"$raw/opt/tavrin/resources/我的课件/teach/index.html"
printf '[TEXT]\nmodel = newer-template\n' >"$raw/opt/tavrin/resources/config.ini"
rm -f "$raw/opt/tavrin/resources/web/data/config.ini"
newer="$work/out/tavrin_${version}+newer.deb"
dpkg-deb --root-owner-group -Zgzip -b "$raw" "$newer" >/dev/null
has "$(dpkg-deb --field "$newer" Version)" "${version}+newer" "newer package"
chmod -R u+w "$program"
dpkg-deb -x "$newer" "$root"
chmod -R a-w "$program"

start_server "$work/third.log"
third=$(cat "$work/third.log")
has "$third" "[OK] 更新 我的课件：$teacher/我的课件/teach/index.html" "after the upgrade"
grep -q 'sk-teacher-key' "$teacher/config.ini" || fail "the teacher's settings were replaced"
grep -q 'teacher edited' "$changed_record" || fail "the teacher's record was replaced"
[ ! -e "$deleted_record" ] || fail "a deleted sample record came back with the newer package"
cmp -s "$program/resources/我的课件/teach/index.html" "$teacher/我的课件/teach/index.html" \
  || fail "the unchanged starter page did not follow the newer package"
get /我的课件/teach/index.html | grep 'newer' >/dev/null || fail "the server does not send the newer page"
stop_server
echo "package test passed: $(du -h "$package" | cut -f1) $package"
