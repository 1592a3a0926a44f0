#!/usr/bin/env bash
# HTTP throughput of the manager against Debian's nginx (one worker) serving
# the same two answers: GET /health and GET /js/app.js, wrk with keep-alive,
# 2 threads, 50 connections, 10 s per measurement. A bare Beast coroutine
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
    root $PWD/web;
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

# measure NAME PID URL: appends "rps cpu_us_per_request" to $out/NAME.
measure() {
  local before after text reqs
  before=$(cpu_ticks "$2")
  text=$(wrk -t2 -c50 -d"$duration" "$3")
  after=$(cpu_ticks "$2")
  reqs=$(awk '/requests in/ {print $1}' <<<"$text")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$text") $(awk -v t=$((after - before)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", t / hz * 1e6 / n }')" >>"$out/$1"
}
paths=(/health /js/app.js)
for i in "${!paths[@]}"; do rm -f "$out/m$i" "$out/n$i"; done
rm -f "$out/b0"
for _ in $(seq "$rounds"); do
  for i in "${!paths[@]}"; do
    measure "m$i" "$mpid" "http://127.0.0.1:$mport${paths[$i]}"
    measure "n$i" "$nworker" "http://127.0.0.1:$nport${paths[$i]}"
  done
  measure b0 "$bpid" "http://127.0.0.1:$bport/health"
done
kill "$spid" 2>/dev/null || true
wait "$spid" 2>/dev/null || true
loaded=$(cat "$out/peak")

printf '%-11s %12s %12s %7s %16s %16s\n' path manager_rps nginx_rps ratio manager_us/req nginx_us/req
for i in "${!paths[@]}"; do
  m=$(cut -d' ' -f1 "$out/m$i" | median); n=$(cut -d' ' -f1 "$out/n$i" | median)
  mc=$(cut -d' ' -f2 "$out/m$i" | median); nc=$(cut -d' ' -f2 "$out/n$i" | median)
  printf '%-11s %12s %12s %7s %16s %16s\n' "${paths[$i]}" "$m" "$n" \
    "$(awk -v a="$m" -v b="$n" 'BEGIN { printf "%.2f", a / b }')" "$mc" "$nc"
done
b=$(cut -d' ' -f1 "$out/b0" | median); bc=$(cut -d' ' -f2 "$out/b0" | median)
printf '%-11s %12s %12s %7s %16s %16s\n' "/health" "$b" "(bare Beast)" \
  "$(awk -v a="$b" -v n="$(cut -d' ' -f1 "$out/n0" | median)" 'BEGIN { printf "%.2f", a / n }')" "$bc" ""
echo "(medians of $rounds rounds of $duration each; manager/nginx/bare per round, rps and us/req:"
echo " $(tr '\n' ' ' <"$out/m0")/ $(tr '\n' ' ' <"$out/n0")/ $(tr '\n' ' ' <"$out/b0"))"
printf 'manager resident memory: idle %.1f MiB, under load %.1f MiB\n' \
  "$(awk -v k="$idle" 'BEGIN { print k / 1024 }')" "$(awk -v k="$loaded" 'BEGIN { print k / 1024 }')"
