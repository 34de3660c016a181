#!/usr/bin/env bash
# bench/ota/run_ota_bench.sh [build folder] [rounds] [other bench_ota_server]
#
# Serves the same files over TLS with the same certificate from our OTA server and from
# nginx, both on 127.0.0.1 only, and sends each the same load of one-request connections:
#   throughput on a 1 MiB file at 16, 200 and 1000 concurrent downloads;
#   connections per second on a 1 KiB file (the handshake is nearly all the work) at 16
#   and 200;
#   our server's peak resident memory (VmHWM) over the 1000-concurrent run, from a server
#   started fresh for it.
# Every download is checked: status 200, Content-Length and the body byte for byte. The
# whole set runs `rounds` times (default 3), the order of the two servers alternating, and
# the figures are medians over the rounds; the load average is printed with each round,
# because other work on the machine moves them. The last line holds the ratios (ours /
# nginx). nginx is the Debian package, which scripts/deps installs for the nginx export
# test; when it is missing all the same, this script installs it with apt-get.
#
# With a third argument, another build of our benchmark server (an earlier version, say)
# takes nginx's place, serving the same files under the same load, and the ratios are
# ours / that one's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}
other=${3:-}
mib=1
ours_port=18070
# Caps on sessions at once, for one address as for all, since every client here comes from
# 127.0.0.1. Twice the largest load: a session keeps its place until its thread has closed
# the connection, which can be a moment after its client has read the last byte and
# connected anew, so a cap just above 1000 would turn some of those away.
max_sessions=2048
ours_small_port=18071
nginx_port=18443

server="$build/bench/ota/bench_ota_server"
client="$build/bench/ota/bench_ota_client"
[ -x "$server" ] && [ -x "$client" ] || { echo "build the benchmark first: cmake --build $build --target bench_ota_server bench_ota_client" >&2; exit 1; }
if [ -n "$other" ]; then
  [ -x "$other" ] || { echo "$other: not a program (another build's bench/ota/bench_ota_server)" >&2; exit 1; }
  peer=other
  other_small_port=18444
else
  peer=nginx
fi

nginx=$(command -v nginx || true)
[ -n "$nginx" ] || [ ! -x /usr/sbin/nginx ] || nginx=/usr/sbin/nginx
if [ -z "$nginx" ] && [ "$peer" = nginx ]; then
  echo "nginx is not installed: installing the Debian package nginx with apt-get (for this benchmark only)." >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx >&2 ||
    { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
      "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx >&2; }
  nginx=/usr/sbin/nginx
fi

# 1000 connections at once need a descriptor each on both sides, plus our server's own.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 4096 ] ||
  { echo "open-file limit $(ulimit -n) is too low for 1000 connections; raise it to 4096 or more (ulimit -n)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

for port in $ours_port $ours_small_port $nginx_port ${other_small_port:-}; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port on 127.0.0.1 is in use; stop what listens there first" >&2
    exit 1
  fi
done

# One certificate and key for both servers; random files.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
mkdir -p "$tmp/www"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$tmp/www/firmware.gxf"
head -c 1024 /dev/urandom > "$tmp/www/small.gxf"
user=bench
pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
# nginx's workers run as nobody and must read the files.
chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/firmware.gxf" "$tmp/www/small.gxf"

# start_ours PORT FILE [PROGRAM]: starts our server (one name per server, as flashpost
# serves), or PROGRAM in its place, and waits until it listens; its process id lands in
# $started.
start_ours() {
  local out="$tmp/ours-$1.out"
  "${3:-$server}" --port "$1" --cert "$tmp/cert.pem" --key "$tmp/key.pem" --user "$user" --pass "$pass" \
    --file "$tmp/www/$2" --max-sessions "$max_sessions" --max-sessions-per-address "$max_sessions" \
    > "$out" 2>&1 &
  started=$!
  pids+=("$started")
  for _ in $(seq 1 100); do
    grep -q ready "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "our server did not start:" >&2
  cat "$out" >&2
  exit 1
}
stop_ours() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_ours $ours_port firmware.gxf
ours_pid=$started
start_ours $ours_small_port small.gxf

if [ "$peer" = nginx ]; then
mkdir -p "$tmp/nginx/logs"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 8192;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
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
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 1 100); do
  curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/firmware.gxf" && break
  sleep 0.1
done
curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/firmware.gxf" ||
  { echo "nginx did not start:" >&2; cat "$tmp/nginx/start.err" "$tmp/nginx/logs/error.log" >&2; exit 1; }
  peer_pid=$nginx_pid
  peer_port=$nginx_port
  peer_small_port=$nginx_port
else
  start_ours $nginx_port firmware.gxf "$other"
  peer_pid=$started
  start_ours $other_small_port small.gxf "$other"
  peer_port=$nginx_port
  peer_small_port=$other_small_port
fi

# run PORT FILE CONCURRENT DOWNLOADS: one client run; its line on standard output. It runs
# in a subshell, so a failure is counted in a file.
run() {
  local line
  line=$("$client" --port "$1" --path "/$2" --user "$user" --pass "$pass" --file "$tmp/www/$2" \
    --connections "$3" --requests "$4") || true
  case $line in
    *failed=0\ *) ;;
    *) echo "$line" >> "$tmp/failed"; echo "  FAILED DOWNLOADS ($1 /$2, $3 at a time): $line" >&2 ;;
  esac
  echo "$line"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# peak resident memory of a process in KiB
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME PORT_OURS PORT_PEER FILE CONCURRENT DOWNLOADS FIELD ROUND: both servers, in an
# order that alternates by round; appends ours, the peer's and the ratio to
# $tmp/NAME.{ours,peer,ratio}.
measure() {
  local name=$1 port=$2 peer_at=$3 file=$4 conc=$5 n=$6 what=$7 round=$8 ours theirs a b
  if [ $((round % 2)) -eq 1 ]; then
    ours=$(run "$port" "$file" "$conc" "$n")
    theirs=$(run "$peer_at" "$file" "$conc" "$n")
  else
    theirs=$(run "$peer_at" "$file" "$conc" "$n")
    ours=$(run "$port" "$file" "$conc" "$n")
  fi
  a=$(field "$what" "$ours")
  b=$(field "$what" "$theirs")
  printf '  %-34s ours:  %s\n  %-34s %-6s %s\n' "$name" "$ours" "" "$peer:" "$theirs"
  echo "$a" >> "$tmp/$name.ours"
  echo "$b" >> "$tmp/$name.peer"
  awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f\n", a / b; else print 0 }' >> "$tmp/$name.ratio"
}

echo "machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ours and $peer${other:+ ($other)} on 127.0.0.1 with the same certificate; $rounds rounds, medians below"
echo "our server's $(grep '^caps:' "$tmp/ours-$ours_port.out")"
# A short warm-up for each.
run $ours_port firmware.gxf 16 64 >/dev/null
run "$peer_port" firmware.gxf 16 64 >/dev/null
for round in $(seq 1 "$rounds"); do
  echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  measure "throughput_1MiB_16" $ours_port "$peer_port" firmware.gxf 16 400 'MiB\/s' "$round"
  measure "throughput_1MiB_200" $ours_port "$peer_port" firmware.gxf 200 1000 'MiB\/s' "$round"
  measure "connections_1KiB_16" $ours_small_port "$peer_small_port" small.gxf 16 1000 'conn\/s' "$round"
  measure "connections_1KiB_200" $ours_small_port "$peer_small_port" small.gxf 200 2000 'conn\/s' "$round"
  # A fresh server, so that its peak memory is that of this run.
  stop_ours "$ours_pid"
  start_ours $ours_port firmware.gxf
  ours_pid=$started
  measure "throughput_1MiB_1000" $ours_port "$peer_port" firmware.gxf 1000 3000 'MiB\/s' "$round"
  rss=$(hwm "$ours_pid")
  echo "  our server's peak RSS over 1000 concurrent: $((rss / 1024)) MiB"
  echo "$rss" >> "$tmp/rss"
done
failures=0
[ ! -f "$tmp/failed" ] || failures=$(wc -l < "$tmp/failed")
peer_rss=$(hwm "$peer_pid")
for w in $(pgrep -P "$peer_pid" || true); do peer_rss=$((peer_rss + $(hwm "$w"))); done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "medians over $rounds rounds (ours / $peer = ratio):"
for name in throughput_1MiB_16 throughput_1MiB_200 throughput_1MiB_1000 connections_1KiB_16 connections_1KiB_200; do
  printf '  %-22s %9s / %9s = %s\n' "$name" "$(median < "$tmp/$name.ours")" "$(median < "$tmp/$name.peer")" \
    "$(median < "$tmp/$name.ratio")"
done
rss_mib=$(median < "$tmp/rss" | awk '{ printf "%.1f", $1 / 1024 }')
echo "  peak RSS at 1000 concurrent: ours $rss_mib MiB ($peer, all processes, peak of the whole run: $((peer_rss / 1024)) MiB)"
[ "$failures" -eq 0 ] || echo "WARNING: $failures client runs had failed downloads (see above)"
printf 'ratio ours/%s (median of %s): throughput 16 %s, 200 %s, 1000 %s; connections/s 16 %s, 200 %s; peak RSS at 1000: %s MiB; failed runs %s\n' \
  "$peer" "$rounds" "$(median < "$tmp/throughput_1MiB_16.ratio")" "$(median < "$tmp/throughput_1MiB_200.ratio")" \
  "$(median < "$tmp/throughput_1MiB_1000.ratio")" "$(median < "$tmp/connections_1KiB_16.ratio")" \
  "$(median < "$tmp/connections_1KiB_200.ratio")" "$rss_mib" "$failures"
[ "$failures" -eq 0 ]
