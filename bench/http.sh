#!/usr/bin/env bash
# HTTP throughput of the manager against Debian's nginx (one worker) serving
# the same answers: GET /health, and GET /js/app.js and the largest module of
# the dashboard asked with "Accept-Encoding: gzip" (the manager sends its
# compressed form, nginx the .gz beside the file with gzip_static, both
# level 9), wrk with keep-alive, 2 threads, 50 connections, 10 s per
# measurement. A bare Beast coroutine
# server answering /health (bench/reference) shows what the manager's own
# layers cost. The machine is shared and noisy, so the measurements are taken
# in turn, ROUNDS times (default 3), and the medians compared. Also printed:
# processor time each server spent per request (user + system, from /proc),
# and the manager's resident memory idle and under load.
set -euo pipefail
build=${1:-build-release}
out=bench/out
mkdir -p "$out"
duration=${BENCH_DURATION:-10s}
rounds=${ROUNDS:-3}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# utime + stime of a process and its threads, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# The manager is started as the tests start it (bench-launch): in a mount
# namespace of its own where its start-up bootstrap changes nothing.
coproc LAUNCH { exec "$build/bench/bench-launch" "$(realpath "$build/manager/orvane-manager")"; }
lpid=$LAUNCH_PID
read -r mport mpid <&"${LAUNCH[0]}"
nport=$(free_port)
ndir=$(mktemp -d)
# nginx's copy of the dashboard, each file with its gzip form beside it:
# zlib at level 9, as the manager's build makes them.
cp -r web "$ndir/web"
find "$ndir/web" -type f -exec python3 -c '
import sys, zlib
for f in sys.argv[1:]:
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    data = open(f, "rb").read()
    open(f + ".gz", "wb").write(c.compress(data) + c.flush())' {} +
largest=$(cd web && find js -name '*.js' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2)
cat >"$ndir/nginx.conf" <<CONF
worker_processes 1;
pid $ndir/nginx.pid;
error_log $ndir/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  access_log $ndir/access.log;
  client_body_temp_path $ndir;
  proxy_temp_path $ndir;
  fastcgi_temp_path $ndir;
  uwsgi_temp_path $ndir;
  scgi_temp_path $ndir;
  server {
    listen 127.0.0.1:$nport;
    root $ndir/web;
    gzip_static on;
    gzip_vary on;
    location = /health { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
CONF
nginx -c "$ndir/nginx.conf" -g 'daemon off;' &
npid=$!
bport=$(free_port)
"$build/bench/bench-bare-beast" "$bport" &
bpid=$!
cleanup() { kill "$lpid" "$npid" "$bpid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$ndir"; }
trap cleanup EXIT
wait_port "$mport"
wait_port "$nport"
wait_port "$bport"
nworker=$(pgrep -P "$npid" | head -1)
sleep 0.5
idle=$(rss_kib "$mpid")

echo 0 >"$out/peak"
( peak=0
  while kill -0 "$mpid" 2>/dev/null; do
    r=$(rss_kib "$mpid"); [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$out/peak"; sleep 0.2
  done ) &
spid=$!

# Both send the compressed form, or the comparison means nothing.
for p in "http://127.0.0.1:$mport/js/app.js" "http://127.0.0.1:$nport/js/app.js"; do
  curl -sf -o /dev/null -D - -H 'Accept-Encoding: gzip' "$p" | grep -qi '^content-encoding: gzip' ||
    { echo "bench/http.sh: $p is not sent compressed" >&2; exit 1; }
done

# measure NAME PID URL [HEADER]: appends "rps cpu_us_per_request" to $out/NAME.
measure() {
  local before after text reqs
  local args=()
  [ $# -lt 4 ] || args=(-H "$4")
  before=$(cpu_ticks "$2")
  text=$(wrk -t2 -c50 -d"$duration" "${args[@]}" "$3")
  after=$(cpu_ticks "$2")
  reqs=$(awk '/requests in/ {print $1}' <<<"$text")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$text") $(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", t / hz * 1e6 / n }')" >>"$out/$1"
}
paths=(/health /js/app.js "/$largest")
headers=("" "Accept-Encoding: gzip" "Accept-Encoding: gzip")
labels=(/health "/js/app.js gz" "/$largest gz")
for i in "${!paths[@]}"; do rm -f "$out/m$i" "$out/n$i"; done
rm -f "$out/b0"
for _ in $(seq "$rounds"); do
  for i in "${!paths[@]}"; do
    measure "m$i" "$mpid" "http://127.0.0.1:$mport${paths[$i]}" ${headers[$i]:+"${headers[$i]}"}
    measure "n$i" "$nworker" "http://127.0.0.1:$nport${paths[$i]}" ${headers[$i]:+"${headers[$i]}"}
  done
  measure b0 "$bpid" "http://127.0.0.1:$bport/health"
done
kill "$spid" 2>/dev/null || true
wait "$spid" 2>/dev/null || true
loaded=$(cat "$out/peak")

printf '%-36s %12s %12s %7s %16s %16s\n' path manager_rps nginx_rps ratio manager_us/req nginx_us/req
for i in "${!paths[@]}"; do
  m=$(cut -d' ' -f1 "$out/m$i" | median); n=$(cut -d' ' -f1 "$out/n$i" | median)
  mc=$(cut -d' ' -f2 "$out/m$i" | median); nc=$(cut -d' ' -f2 "$out/n$i" | median)
  printf '%-36s %12s %12s %7s %16s %16s\n' "${labels[$i]}" "$m" "$n" \
    "$(awk -v a="$m" -v b="$n" 'BEGIN { printf "%.2f", a / b }')" "$mc" "$nc"
done
b=$(cut -d' ' -f1 "$out/b0" | median); bc=$(cut -d' ' -f2 "$out/b0" | median)
printf '%-36s %12s %12s %7s %16s %16s\n' "/health" "$b" "(bare Beast)" \
  "$(awk -v a="$b" -v n="$(cut -d' ' -f1 "$out/n0" | median)" 'BEGIN { printf "%.2f", a / n }')" "$bc" ""
echo "(medians of $rounds rounds of $duration each; manager/nginx/bare per round, rps and us/req:"
echo " $(tr '\n' ' ' <"$out/m0")/ $(tr '\n' ' ' <"$out/n0")/ $(tr '\n' ' ' <"$out/b0"))"
printf 'manager resident memory: idle %.1f MiB, under load %.1f MiB\n' \
  "$(awk -v k="$idle" 'BEGIN { print k / 1024 }')" "$(awk -v k="$loaded" 'BEGIN { print k / 1024 }')"
