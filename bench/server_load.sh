#!/usr/bin/env bash
# Throughput of tavrin-server against nginx serving the same 4 KB file on loopback (wrk,
# 2 threads, 64 connections, 10 s), then the connection benchmark against tavrin-server.
# Usage: bench/server_load.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

head -c 4096 /dev/urandom | base64 -w0 | head -c 4096 > "$work/file.txt"
mkdir -p "$work/base/我的课件/bench" "$work/nginx"
cp "$work/file.txt" "$work/base/我的课件/bench/file.txt"

"$build/tavrin-server" --base-dir "$work/base" --http-port 18700 --https-port 0 --bind 127.0.0.1 > "$work/server.log" 2>&1 &
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:18701;
    location /file.txt { root $work; }
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 1

# The courseware route serves the file once the courseware routes exist; until then the
# small JSON route stands in.
path=/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/bench/file.txt
if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:18700$path")" != 200 ]; then
  path=/api/deepseek-info
fi
echo "tavrin-server path: $path ($(curl -s "http://127.0.0.1:18700$path" | wc -c) bytes)"
tavrin=$(wrk -t2 -c64 -d10s "http://127.0.0.1:18700$path" | awk '/Requests\/sec/ {print $2}')
nginx_rate=$(wrk -t2 -c64 -d10s "http://127.0.0.1:18701/file.txt" | awk '/Requests\/sec/ {print $2}')
echo "requests/s: tavrin-server $tavrin, nginx $nginx_rate, ratio $(echo "scale=2; $tavrin / $nginx_rate" | bc)"
"$build/bench/connections_bench" 127.0.0.1 18700 "$path"
