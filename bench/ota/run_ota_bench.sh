#!/usr/bin/env bash
# bench/ota/run_ota_bench.sh [build folder] [MiB per file] [concurrent connections] [downloads]
#
# Serves the same files over TLS with the same certificate from our OTA server and from
# nginx, both on 127.0.0.1 only, and sends each the same load: `downloads` one-request
# connections, `concurrent connections` at a time. Throughput is measured on a file of
# `MiB per file` (default 1), connections per second on a 1 KiB file, where the handshake
# is nearly all the work. The last line holds the ratios (ours / nginx). nginx is the Debian
# package; when it is missing this script installs it with apt-get (the benchmark is
# not part of the test suite, so scripts/deps does not list it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-1}
connections=${3:-16}
downloads=${4:-400}
ours_port=18070
ours_small_port=18071
nginx_port=18443

server="$build/bench/ota/bench_ota_server"
client="$build/bench/ota/bench_ota_client"
[ -x "$server" ] && [ -x "$client" ] || { echo "build the benchmark first: cmake --build $build --target bench_ota_server bench_ota_client" >&2; exit 1; }

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || [ ! -x /usr/sbin/nginx ] || nginx=/usr/sbin/nginx
if [ -z "$nginx" ]; then
  echo "nginx is not installed: installing the Debian package nginx with apt-get (for this benchmark only)." >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx >&2 ||
    { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx >&2; }
  nginx=/usr/sbin/nginx
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

for port in $ours_port $ours_small_port $nginx_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port on 127.0.0.1 is in use; stop what listens there first" >&2
    exit 1
  fi
done

# One certificate and key for both servers; a random file of the asked size.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
mkdir -p "$tmp/www"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$tmp/www/firmware.gxf"
head -c 1024 /dev/urandom > "$tmp/www/small.gxf"
bytes=$((mib * 1024 * 1024))
user=bench
pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
# nginx's workers run as nobody and must read the file.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/firmware.gxf" "$tmp/www/small.gxf"

"$server" --port $ours_port --cert "$tmp/cert.pem" --key "$tmp/key.pem" --user "$user" --pass "$pass" \
  --file "$tmp/www/firmware.gxf" > "$tmp/ours.out" 2>&1 &
pids+=($!)
# It serves one name per server, as flashpost does.
"$server" --port $ours_small_port --cert "$tmp/cert.pem" --key "$tmp/key.pem" --user "$user" --pass "$pass" \
  --file "$tmp/www/small.gxf" > "$tmp/ours-small.out" 2>&1 &
pids+=($!)

mkdir -p "$tmp/nginx/logs"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  default_type application/octet-stream;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    root $tmp/www;
  }
}
CONF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/start.err" &
pids+=($!)

# Both must answer before the load starts.
for i in $(seq 1 100); do
  grep -q ready "$tmp/ours.out" 2>/dev/null && break
  sleep 0.1
done
for i in $(seq 1 100); do
  grep -q ready "$tmp/ours-small.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$tmp/ours.out" && grep -q ready "$tmp/ours-small.out" ||
  { echo "our server did not start:" >&2; cat "$tmp/ours.out" "$tmp/ours-small.out" >&2; exit 1; }
for i in $(seq 1 100); do
  curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/firmware.gxf" && break
  sleep 0.1
done
curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/firmware.gxf" ||
  { echo "nginx did not start:" >&2; cat "$tmp/nginx/start.err" "$tmp/nginx/logs/error.log" >&2; exit 1; }

echo "load: $downloads downloads, $connections at a time; both servers on 127.0.0.1 with the same certificate"
run() { # port file bytes
  "$client" --port "$1" --path "/$2" --user "$user" --pass "$pass" --bytes "$3" \
    --connections "$connections" --requests "$downloads"
}
# A short warm-up for each, then the measured runs.
run $ours_port firmware.gxf $bytes >/dev/null
run $nginx_port firmware.gxf $bytes >/dev/null
ours=$(run $ours_port firmware.gxf $bytes)
echo "throughput, $mib MiB file   ours:  $ours"
theirs=$(run $nginx_port firmware.gxf $bytes)
echo "throughput, $mib MiB file   nginx: $theirs"
ours_small=$(run $ours_small_port small.gxf 1024)
echo "connections, 1 KiB file  ours:  $ours_small"
theirs_small=$(run $nginx_port small.gxf 1024)
echo "connections, 1 KiB file  nginx: $theirs_small"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
awk -v a="$(field 'MiB\/s' "$ours")" -v b="$(field 'MiB\/s' "$theirs")" \
    -v c="$(field 'conn\/s' "$ours_small")" -v d="$(field 'conn\/s' "$theirs_small")" \
    'BEGIN { printf "ratio ours/nginx: throughput %.2f, connections/s %.2f\n", a / b, c / d }'
