#!/usr/bin/env bash
# Server load: tavrin-server (release build) beside nginx serving the same files, measured in
# one run, printed as one table: work, tavrin, nginx, ratio, goal.
#
#   4 KB file, keep-alive, 64 connections (HTTP and HTTPS)                  wrk -t2 -c64
#   4 KB file, a new connection per request (HTTP and HTTPS)                wrk, Connection: close
#     (each: the servers take turns for 5 rounds of 3 s; the table gives the medians)
#   300 connections at once x 6 keep-alive requests: p99                    bench/connections_bench
#   64 clients loading a page and submitting, without and with 32 slow AI requests in flight
#     (tavrin-fake-provider holds each chat request): p99, failures        bench/load_client.py
#   200 MB file download: throughput (median of 9 turns) and peak memory   curl
#   20,000 idle + 2,000 slow-body connections held while one client loads a page every 50 ms:
#     p99, connections held, peak memory                                    bench/load_client.py
#
# Full run: about 5.5 minutes (measured on a 2-core machine); --quick: about 3.5 (shorter
# durations, the same connection counts). Take figures from a quiet machine only.
#
# Usage: bench/server_load.sh [--quick] [--build-dir DIR]   (default build/release)
# Builds tavrin-server, tavrin-fake-provider and connections_bench with the release preset when
# they are missing. Needs wrk, nginx (nginx-light), curl and python3 (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
build=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --build-dir) build=$2; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ $quick = 1 ]; then
  wrk_seconds=2; wrk_rounds=3; pages_seconds=6; chat_hold=15; hold_seconds=15; downloads=5
else
  wrk_seconds=3; wrk_rounds=5; pages_seconds=20; chat_hold=30; hold_seconds=60; downloads=9
fi

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
if [ ! -x "$build/tavrin-server" ] || [ ! -x "$build/tavrin-fake-provider" ] || [ ! -x "$build/bench/connections_bench" ]; then
  echo "building the release programs into $build ..."
  if [ "$build" = build/release ]; then
    cmake --preset release >/dev/null
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target tavrin-server tavrin-fake-provider connections_bench
fi

# Many connections at once: as many open files as this shell may have.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
open_files=$(ulimit -n)

work=$(mktemp -d /tmp/tavrin-server-load.XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user when started by root
pids=()
cleanup() {
  # What this script started, by process id (load clients take their workers with them).
  [ -n "${client_pid:-}" ] && pids+=("$client_pid")
  [ -n "${chat_pid:-}" ] && pids+=("$chat_pid")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))
PY
}
read -r tavrin_port tavrin_tls_port nginx_port nginx_tls_port provider_port <<<"$(free_ports 5)"

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Peak resident memory of processes, in MiB, since the last reset_peak.
reset_peak() { for pid in "$@"; do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done; }
peak_mib() {
  local total=0 kib
  for pid in "$@"; do
    kib=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo $((total / 1024))
}
nginx_workers() { pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' '; }

# --- the files both servers send -----------------------------------------------------------
base=$work/base
files=$base/我的课件/bench
mkdir -p "$files" "$work/nginx/temp"
head -c 3072 /dev/urandom | base64 -w0 | head -c 4096 >"$files/file.txt"
{ echo "<!doctype html><title>page</title>"; head -c 3000 /dev/urandom | base64 -w 76; } | head -c 4096 >"$files/page.html"
truncate -s 200M "$files/big.bin"
ln -s "$files" "$work/nginx/bench"
cat >"$base/config.ini" <<INI
[TEXT]
base_url = http://127.0.0.1:$provider_port/v1
api_key = bench
model = fake-text

[VISION]
base_url = http://127.0.0.1:$provider_port/v1
api_key = bench
model = fake-vision
INI

"$build/tavrin-fake-provider" --port "$provider_port" --hold-chat "$chat_hold" --quiet >"$work/provider.log" 2>&1 &
pids+=("$!")
"$build/tavrin-server" --base-dir "$base" --http-port "$tavrin_port" --https-port "$tavrin_tls_port" \
  --bind 127.0.0.1 >"$work/server.log" 2>&1 &
tavrin_pid=$!
pids+=("$tavrin_pid")
wait_for_port "$provider_port"
wait_for_port "$tavrin_port"
wait_for_port "$tavrin_tls_port"

# nginx with the certificate tavrin-server made, as many connections as files allow.
worker_files=$((open_files - 100))
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile $open_files;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $worker_files; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  types { text/html html; text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $base/data/cert.pem;
    ssl_certificate_key $base/data/key.pem;
    ssl_session_cache shared:bench:10m;
    # Debian's nginx offers TLS 1.2 only unless told; tavrin-server speaks 1.3 to every client
    # that offers it, so both offer the same versions (a resumed 1.2 session skips the key
    # exchange that a resumed 1.3 session makes, which would compare protocols, not servers).
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx;
    location = /api/submit { return 201 '{"success":true}'; }
  }
}
CONF
nginx -e "$work/nginx/error.log" -c "$work/nginx.conf"
wait_for_port "$nginx_port"

tavrin_file=/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/bench
nginx_file=/bench
for url in "http://127.0.0.1:$tavrin_port$tavrin_file/file.txt" "http://127.0.0.1:$nginx_port$nginx_file/file.txt"; do
  size=$(curl -s -o /dev/null -w '%{size_download}' "$url")
  [ "$size" = 4096 ] || { echo "$url sent $size bytes, not 4096" >&2; exit 1; }
done
case $(nproc) in 1|2) load_note="(this machine has $(nproc) cores)";; *) load_note="";; esac
echo "tavrin-server pid $tavrin_pid on $tavrin_port/$tavrin_tls_port, nginx on $nginx_port/$nginx_tls_port; open-file limit $open_files $load_note"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
started=$(date +%s)

rows=()
note() { echo "$*" >>"$work/notes"; }
# Runs a client in the background (so that an interrupted run stops it too) and prints its output.
run_client() {
  "$@" >"$work/client.out" 2>"$work/client.err" &
  client_pid=$!
  wait "$client_pid" || { echo "client failed: $*: $(tail -3 "$work/client.err")" >&2; }
  client_pid=
}
# row WORK TAVRIN NGINX RATIO GOAL
row() { rows+=("$(printf '%s\t%s\t%s\t%s\t%s' "$1" "$2" "$3" "$4" "$5")"); }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print(f'{a / b:.2f}' if b else '—')" "$1" "$2"; }
json_field() { python3 -c "import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print('—' if v is None else (f'{v:.1f}' if isinstance(v, float) else v))" "$1" "$2"; }

# --- wrk rows --------------------------------------------------------------------------------
wrk_rate() {  # URL [header] -> requests/s; errors go to the notes
  local output
  output=$(wrk -t2 -c64 -d"${wrk_seconds}s" ${2:+-H "$2"} "$1" 2>&1)
  local errors
  errors=$(echo "$output" | grep -E 'Socket errors|Non-2xx' | tr -s ' ' || true)
  [ -n "$errors" ] && note "$1 ${2:-}: $errors"
  echo "$output" | awk '/Requests\/sec/ {printf "%.0f", $2}'
}
median() { python3 -c "import statistics, sys; print(round(statistics.median(float(v) for v in sys.argv[1:])))" "$@"; }
wrk_row() {  # WORK GOAL SCHEME HEADER
  local work_name=$1 goal=$2 scheme=$3 header=$4 tport nport
  if [ "$scheme" = https ]; then tport=$tavrin_tls_port; nport=$nginx_tls_port; else tport=$tavrin_port; nport=$nginx_port; fi
  echo "measuring: $work_name"
  # The two servers take turns, round after round, and each row gives the medians: a moment
  # of noise on the machine then costs one round, not one server's whole figure.
  local t n ts=() ns=()
  for _ in $(seq "$wrk_rounds"); do
    ts+=("$(wrk_rate "$scheme://127.0.0.1:$tport$tavrin_file/file.txt" "$header")")
    ns+=("$(wrk_rate "$scheme://127.0.0.1:$nport$nginx_file/file.txt" "$header")")
  done
  t=$(median "${ts[@]}")
  n=$(median "${ns[@]}")
  note "$work_name: tavrin ${ts[*]} req/s; nginx ${ns[*]} req/s (rounds of ${wrk_seconds} s, medians in the table)"
  row "$work_name" "$t req/s" "$n req/s" "$(ratio "$t" "$n")" "$goal"
}
wrk_row "4 KB file, keep-alive, 64 connections" ">= 0.7 of nginx" http ""
wrk_row "4 KB file, HTTPS keep-alive, 64 connections" ">= 0.7 of nginx" https ""
wrk_row "4 KB file, a new connection per request" ">= 0.8 of nginx" http "Connection: close"
wrk_row "4 KB file, HTTPS, a new connection per request" ">= 0.7 of nginx" https "Connection: close"

# --- 300 connections at once ------------------------------------------------------------------
echo "measuring: 300 connections at once x 6 requests"
burst_p99() {  # PORT PATH -> p99 ms
  run_client "$build/bench/connections_bench" 127.0.0.1 "$1" "$2"
  note "connections_bench :$1 $(grep '^burst' "$work/client.out" | sed 's/.*answered/answered/')"
  note "connections_bench :$1 $(grep '^slow clients' "$work/client.out")"
  burst=$(sed -n 's/^burst.* p99 \([0-9.]*\) ms.*/\1/p' "$work/client.out")
}
burst_p99 "$tavrin_port" "$tavrin_file/file.txt"
t=$burst
burst_p99 "$nginx_port" "$nginx_file/file.txt"
n=$burst
row "300 connections at once x 6 requests" "p99 $t ms" "p99 $n ms" "$(ratio "$t" "$n")" "p99 < 50 ms"

# --- slow AI requests beside a class --------------------------------------------------------
echo "measuring: 64 clients with and without 32 slow AI requests"
client=bench/load_client.py
# A short first round warms the server up (folders, caches); its figures are not kept.
run_client python3 "$client" pages "$tavrin_port" --clients 64 --seconds 2 --page "$tavrin_file/page.html" --submit
run_client python3 "$client" pages "$tavrin_port" --clients 64 --seconds "$pages_seconds" --page "$tavrin_file/page.html" --submit
without=$(cat "$work/client.out")
python3 "$client" chat "$tavrin_port" --count 32 --out "$work/chat.json" >"$work/chat.log" 2>&1 &
chat_pid=$!
for _ in $(seq 100); do grep -q "in flight" "$work/chat.log" && break; sleep 0.1; done
sleep 1
run_client python3 "$client" pages "$tavrin_port" --clients 64 --seconds "$pages_seconds" --page "$tavrin_file/page.html" --submit
with=$(cat "$work/client.out")
wait "$chat_pid" || true
chat_pid=
chat_outcome=$(cat "$work/chat.json" 2>/dev/null || echo '{}')
p_without=$(json_field "$without" p99_ms)
p_with=$(json_field "$with" p99_ms)
f_without=$(json_field "$without" failures)
f_with=$(json_field "$with" failures)
row "64 clients page+submit: p99 without slow AI" "p99 $p_without ms, $f_without failed" "—" "—" "baseline"
row "  the same with 32 slow AI requests in flight" "p99 $p_with ms, $f_with failed" "—" \
  "$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):+.1f} ms')" "$p_without" "$p_with" 2>/dev/null || echo '?')" \
  "within +10 ms, 0 failed"
note "page+submit without slow AI: $without"
note "page+submit with slow AI:    $with"
note "32 chat requests, each held ${chat_hold} s by the provider: $chat_outcome"

# --- 200 MB download ------------------------------------------------------------------------
echo "measuring: 200 MB download"
rss_mib() { for pid in "$@"; do awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; done | awk '{s += $1} END {print int(s / 1024)}'; }
speed_mb() { python3 -c "import sys; print(f'{float(sys.argv[1]) / 1048576:.0f}')" "$1"; }
# The file is read once first, so that neither server pays for filling the page cache; then
# the servers take turns, and the table gives each one's median (a download takes a tenth of a
# second, so one round says little on a busy machine).
cat "$files/big.bin" >/dev/null
# shellcheck disable=SC2046
n_pids=$(nginx_workers)
t_before=$(rss_mib "$tavrin_pid")
# shellcheck disable=SC2086
n_before=$(rss_mib $n_pids)
# shellcheck disable=SC2086
reset_peak "$tavrin_pid" $n_pids
t_rounds=() n_rounds=()
for _ in $(seq "$downloads"); do
  t_rounds+=("$(speed_mb "$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$tavrin_port$tavrin_file/big.bin")")")
  n_rounds+=("$(speed_mb "$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port$nginx_file/big.bin")")")
done
t_speed=$(median "${t_rounds[@]}") n_speed=$(median "${n_rounds[@]}")
t_peak=$(peak_mib "$tavrin_pid")
# shellcheck disable=SC2086
n_peak=$(peak_mib $n_pids)
t_growth=$((t_peak - t_before)) n_growth=$((n_peak - n_before))
row "200 MB file download (median of $downloads)" "$t_speed MB/s" "$n_speed MB/s" "$(ratio "$t_speed" "$n_speed")" ">= 0.9 of nginx"
note "200 MB file download: tavrin ${t_rounds[*]} MB/s; nginx ${n_rounds[*]} MB/s (taking turns)"
row "  peak memory while downloading (growth)" "$t_peak MiB (+$t_growth)" "$n_peak MiB (+$n_growth)" "—" "flat"

# --- idle and slow-body connections -----------------------------------------------------------
hold_row() {  # PORT PAGE PIDS... -> hold (figures) and hold_peak (MiB)
  local port=$1 page=$2; shift 2
  reset_peak "$@"
  run_client python3 "$client" hold "$port" --idle 20000 --slow 2000 --seconds "$hold_seconds" --page "$page"
  hold=$(cat "$work/client.out")
  [ -n "$hold" ] || hold='{}'
  hold_peak=$(peak_mib "$@")
}
echo "measuring: 20,000 idle + 2,000 slow-body connections for ${hold_seconds} s (tavrin)"
hold_row "$tavrin_port" "$tavrin_file/page.html" "$tavrin_pid"
t_hold=$hold t_hold_peak=$hold_peak
echo "measuring: the same against nginx"
# shellcheck disable=SC2046
hold_row "$nginx_port" "$nginx_file/page.html" $(nginx_workers)
n_hold=$hold n_hold_peak=$hold_peak
row "20,000 idle + 2,000 slow bodies, ${hold_seconds} s: page p99" \
  "p99 $(json_field "$t_hold" p99_ms) ms, $(json_field "$t_hold" failures) failed" \
  "p99 $(json_field "$n_hold" p99_ms) ms, $(json_field "$n_hold" failures) failed" \
  "$(ratio "$(json_field "$t_hold" p99_ms)" "$(json_field "$n_hold" p99_ms)")" "p99 < 100 ms"
row "  peak memory meanwhile" "$t_hold_peak MiB" "$n_hold_peak MiB" "$(ratio "$t_hold_peak" "$n_hold_peak")" "< 512 MiB"
note "hold tavrin: $t_hold"
note "hold nginx (answers the slow bodies at once, so they reconnect): $n_hold"

# --- the table ----------------------------------------------------------------------------------
finished=$(date +%s)
echo
echo "server load, $(date -u '+%Y-%m-%d %H:%M UTC'), $([ $quick = 1 ] && echo "quick run" || echo "full run"), $((finished - started)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg) $load_note"
echo
printf '| %s | %s | %s | %s | %s |\n' "work" "tavrin-server" "nginx" "ratio" "goal"
printf '|---|---|---|---|---|\n'
for line in "${rows[@]}"; do
  IFS=$'\t' read -r a b c d e <<<"$line"
  printf '| %s | %s | %s | %s | %s |\n' "$a" "$b" "$c" "$d" "$e"
done
echo
echo "details:"
sed 's/^/  /' "$work/notes" 2>/dev/null || true
