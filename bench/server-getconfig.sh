#!/usr/bin/env bash
# Throughput of getConfig.php on loopback: a release plumex-server on a fresh SQLite file, one
# machine's settings saved, then wrk (64 connections by default) POSTing one fixed, real envelope
# for that machine. Prints requests/s, p99 latency, errors, and the ratio of requests/s to the RSA
# private-key operations/s that `openssl speed` measures for the same key size (one private-key
# operation opens each request, so that is the bound).
#
#   bench/server-getconfig.sh            # 1024-bit keys, 64 connections, 20 s
#   BITS=2048 CONNECTIONS=64 DURATION=30 bench/server-getconfig.sh
#
# Needs wrk (apt-get install wrk) and openssl. Builds build/bench-server (Release) unless
# PLUMEX_BENCH_BUILD names a build folder that has server/plumex-server.
# The envelopes are made here with the openssl command (PKCS#1 v1.5 block by block), apart from
# the protocol library, and one reply is opened the same way to check it is a real answer.
set -euo pipefail
cd "$(dirname "$0")/.."

bits=${BITS:-1024}
connections=${CONNECTIONS:-64}
duration=${DURATION:-20}
threads=${WRK_THREADS:-2}
build=${PLUMEX_BENCH_BUILD:-build/bench-server}

command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
if [ ! -x "$build/server/plumex-server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF \
    -DPLUMEX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target plumex-server
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Keys: the service's pair (requests) and the app's pair (replies), PKCS#1 private halves.
openssl genrsa -traditional -out "$work/service.pem" "$bits" 2>/dev/null
openssl rsa -in "$work/service.pem" -pubout -out "$work/service.pub" 2>/dev/null
openssl genrsa -traditional -out "$work/reply.pem" "$bits" 2>/dev/null
openssl rsa -in "$work/reply.pem" -pubout -out "$work/reply.pub" 2>/dev/null
openssl rand -base64 32 >"$work/secrets.key"
block=$((bits / 8))
piece=$((block - 11))

# JSON text -> envelope: RSA (PKCS#1 v1.5) per piece, URL-safe Base64 without padding.
seal() {
  local plain=$work/plain cipher=$work/cipher
  printf '%s' "$1" >"$plain"
  : >"$cipher"
  local size offset=0
  size=$(stat -c %s "$plain")
  while [ "$offset" -lt "$size" ]; do
    dd if="$plain" bs=1 skip="$offset" count="$piece" status=none |
      openssl pkeyutl -encrypt -pubin -inkey "$work/service.pub" -pkeyopt rsa_padding_mode:pkcs1 >>"$cipher"
    offset=$((offset + piece))
  done
  base64 -w0 "$cipher" | tr '+/' '-_' | tr -d '='
}

# Reply body {"data": envelope} -> JSON text, with the reply key.
open_reply() {
  local data cipher=$work/reply.bin
  data=$(sed -E 's/.*"data":"([^"]*)".*/\1/' | tr -- '-_' '+/')
  while [ $((${#data} % 4)) -ne 0 ]; do data="$data="; done
  printf '%s' "$data" | base64 -d >"$cipher"
  local size offset=0
  size=$(stat -c %s "$cipher")
  while [ "$offset" -lt "$size" ]; do
    dd if="$cipher" bs="$block" skip=$((offset / block)) count=1 status=none |
      openssl pkeyutl -decrypt -inkey "$work/reply.pem" -pkeyopt rsa_padding_mode:pkcs1
    offset=$((offset + block))
  done
}

cat >"$work/server.json" <<EOF
{
  "listen": "127.0.0.1:0",
  "database": {"driver": "sqlite", "path": "bench.db"},
  "servicePrivateKeyFile": "service.pem",
  "replyPublicKeyFile": "reply.pub",
  "secretsKeyFile": "secrets.key",
  "workerThreads": $((connections + 8)),
  "qiniu": {"rsHost": "http://127.0.0.1:9", "rsfHost": "http://127.0.0.1:9"}
}
EOF
"$build/server/plumex-server" --config "$work/server.json" >"$work/stdout" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/stdout" && break; sleep 0.1; done
url=$(sed -n 's/^plumex-server listening on //p' "$work/stdout" | head -1)
[ -n "$url" ] || { cat "$work/server.log" >&2; exit 1; }

machine=0123456789ABCDEF0123456789ABCDEF
now=$(date +%s)
save=$(printf '{\n    "machineText": "%s",\n    "qiniu_access_key": "AK_bench_0123456789",\n    "qiniu_bucket_name": "bench",\n    "qiniu_base_url": "http://cdn.example.com/",\n    "qiniu_https_url": "",\n    "qiniu_secret_key": "SK_bench_abcdefghijklmnop",\n    "soft_version": "1.0.0",\n    "timestamp": %s\n}' "$machine" "$now")
saved=$(curl -sf -X POST --data "data=$(seal "$save")" "$url/api/setConfig.php" | open_reply)
case "$saved" in *'"code":0'*) ;; *) echo "setConfig failed: $saved" >&2; exit 1 ;; esac

fetch=$(printf '{\n    "machineText": "%s",\n    "soft_version": "1.0.0",\n    "timestamp": %s\n}' "$machine" "$now")
envelope=$(seal "$fetch")
reply=$(curl -sf -X POST --data "data=$envelope" "$url/api/getConfig.php" | open_reply)
case "$reply" in *'"code":0'*'"qiniuUpToken":"AK_bench_0123456789:'*) ;;
  *) echo "getConfig gave no token: $reply" >&2; exit 1 ;; esac

cat >"$work/getconfig.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "data=$envelope"
EOF
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
echo "plumex-server $url, RSA-$bits keys, $connections connections, ${duration}s, wrk threads $threads"
ticks_before=$(cpu_ticks)
wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -s "$work/getconfig.lua" \
  "$url/api/getConfig.php" | tee "$work/wrk.txt"

ticks_after=$(cpu_ticks)
rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
served=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
errors=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$work/wrk.txt")

# One private-key operation opens each request: openssl's sign/s for the key size (CPU time of
# one core) is the bound.
single=$(openssl speed -seconds 5 "rsa$bits" 2>/dev/null | awk -v b="$bits" '$1 == "rsa" && $2 == b {print $6}')

echo
echo "getConfig.php requests/s:   $rps"
echo "p99 latency:                $p99"
echo "errors (non-2xx + socket):  $errors"
echo "openssl rsa$bits private ops/s: $single (one core)"
# The server's own CPU time per request does not depend on what else the machine is doing.
awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v n="$served" -v s="$single" 'BEGIN {
  us = t / hz / n * 1e6
  printf "server CPU per request:     %.0f us (one private-key operation: %.0f us)\n", us, 1e6 / s }'
awk -v r="$rps" -v s="$single" 'BEGIN { printf "ratio requests/s : private ops/s = %.2f\n", r / s }'
[ "$errors" -eq 0 ] || { echo "errors during the run" >&2; exit 1; }
