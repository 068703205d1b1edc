#!/usr/bin/env bash
# Throughput of getConfig.php on loopback, release builds: wrk POSTing one fixed, real envelope
# for one machine whose settings were saved first.
#
#   1. one plumex-server on a fresh SQLite file, at 64 and at 512 connections;
#   2. scripts/scale-stack with two replicas on one PostgreSQL behind nginx (TLS): replica 1
#      on its own, nginx in front of both, and nginx in front of replica 1 alone (replica 2
#      stopped; nginx sends its share to replica 1 before any byte of the request goes out).
#
# Each row gives requests/s, p99 latency, errors (non-2xx answers and socket errors; any error
# fails the run), the service's CPU time per request (servers, nginx and PostgreSQL; wrk not
# counted), and the ratio of requests/s to the RSA private-key operations/s that `openssl speed`
# measures on ONE core for the same key size (one private-key operation opens each request, so
# that is the bound of one core). The gain of two replicas over one is the last line.
#
#   bench/server-getconfig.sh                        # 1024-bit keys, 20 s a row
#   BITS=2048 DURATION=30 bench/server-getconfig.sh
#
# Needs wrk, openssl, curl, nginx and PostgreSQL 15 (scripts/setup-deps installs them). Builds
# build/bench-server (Release) unless PLUMEX_BENCH_BUILD names a build folder that has
# server/plumex-server. The envelopes are made here with the openssl command (PKCS#1 v1.5 block
# by block), apart from the protocol library, and one reply is opened the same way to check it
# is a real answer.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8

bits=${BITS:-1024}
duration=${DURATION:-20}
threads=${WRK_THREADS:-2}
build=${PLUMEX_BENCH_BUILD:-build/bench-server}

for tool in wrk openssl curl nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup-deps installs it" >&2; exit 1; }
done
if [ ! -x "$build/server/plumex-server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF \
    -DPLUMEX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target plumex-server
fi
server_bin=$(cd "$build/server" && pwd)/plumex-server

work=$(mktemp -d)
server_pid=""
stack=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$stack" ]; then scripts/scale-stack stop "$stack" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

block=$((bits / 8))
piece=$((block - 11))

# PUBLIC-KEY-FILE JSON-TEXT -> envelope: RSA (PKCS#1 v1.5) per piece, URL-safe Base64 without
# padding.
seal() {
  local key=$1 plain=$work/plain cipher=$work/cipher
  printf '%s' "$2" >"$plain"
  : >"$cipher"
  local size offset=0
  size=$(stat -c %s "$plain")
  while [ "$offset" -lt "$size" ]; do
    dd if="$plain" bs=1 skip="$offset" count="$piece" status=none |
      openssl pkeyutl -encrypt -pubin -inkey "$key" -pkeyopt rsa_padding_mode:pkcs1 >>"$cipher"
    offset=$((offset + piece))
  done
  base64 -w0 "$cipher" | tr '+/' '-_' | tr -d '='
}

# PRIVATE-KEY-FILE, reply body {"data": envelope} on standard input -> JSON text.
open_reply() {
  local key=$1 data cipher=$work/reply.bin
  data=$(sed -E 's/.*"data":"([^"]*)".*/\1/' | tr -- '-_' '+/')
  while [ $((${#data} % 4)) -ne 0 ]; do data="$data="; done
  printf '%s' "$data" | base64 -d >"$cipher"
  local size offset=0
  size=$(stat -c %s "$cipher")
  while [ "$offset" -lt "$size" ]; do
    dd if="$cipher" bs="$block" skip=$((offset / block)) count=1 status=none |
      openssl pkeyutl -decrypt -inkey "$key" -pkeyopt rsa_padding_mode:pkcs1
    offset=$((offset + block))
  done
}

machine=0123456789ABCDEF0123456789ABCDEF
now=$(date +%s)
save_text=$(printf '{\n    "machineText": "%s",\n    "qiniu_access_key": "AK_bench_0123456789",\n    "qiniu_bucket_name": "bench",\n    "qiniu_base_url": "http://cdn.example.com/",\n    "qiniu_https_url": "",\n    "qiniu_secret_key": "SK_bench_abcdefghijklmnop",\n    "soft_version": "1.0.0",\n    "timestamp": %s\n}' "$machine" "$now")
fetch_text=$(printf '{\n    "machineText": "%s",\n    "soft_version": "1.0.0",\n    "timestamp": %s\n}' "$machine" "$now")

# BASE-URL PUBLIC PRIVATE [CURL ARGS...]: saves the machine's settings, checks that getConfig
# answers with a token, and writes the wrk script that POSTs the getConfig envelope.
prepare() {
  local url=$1 public=$2 private=$3 saved reply envelope
  shift 3
  saved=$(curl -sf "$@" -X POST --data "data=$(seal "$public" "$save_text")" \
    "$url/api/setConfig.php" | open_reply "$private")
  case "$saved" in *'"code":0'*) ;; *) echo "setConfig failed: $saved" >&2; exit 1 ;; esac
  envelope=$(seal "$public" "$fetch_text")
  reply=$(curl -sf "$@" -X POST --data "data=$envelope" "$url/api/getConfig.php" | open_reply "$private")
  case "$reply" in *'"code":0'*'"qiniuUpToken":"AK_bench_0123456789:'*) ;;
    *) echo "getConfig gave no token: $reply" >&2; exit 1 ;; esac
  cat >"$work/getconfig.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "data=$envelope"
EOF
}

# "pid ticks" for PIDS and every child of them (nginx's workers, PostgreSQL's back ends).
cpu_snapshot() {
  local pid child
  for pid in "$@"; do
    for child in "$pid" $(ps --ppid "$pid" -o pid= 2>/dev/null); do
      [ -r "/proc/$child/stat" ] && awk -v p="$child" '{print p, $14 + $15}' "/proc/$child/stat" 2>/dev/null
    done
  done | sort -u -k1,1
}

# LABEL CONNECTIONS URL PIDS...: one wrk run; appends a row to the table.
rows=()
measure() {
  local label=$1 connections=$2 url=$3 out=$work/wrk-$RANDOM.txt
  shift 3
  cpu_snapshot "$@" >"$work/cpu.before"
  wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 10s --latency \
    -s "$work/getconfig.lua" "$url/api/getConfig.php" >"$out"
  cpu_snapshot "$@" >"$work/cpu.after"
  local rps served p99 errors ticks
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  served=$(awk '/requests in/ {print $1}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
  # Processes that started during the run count from zero.
  ticks=$(awk 'NR == FNR {before[$1] = $2; next} {t += $2 - ($1 in before ? before[$1] : 0)} END {print t + 0}' \
    "$work/cpu.before" "$work/cpu.after")
  rows+=("$(awk -v l="$label" -v c="$connections" -v r="$rps" -v p="$p99" -v e="$errors" \
    -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$served" -v s="$single" 'BEGIN {
      printf "%-38s %5d %9.0f %9s %7d %10.0f %8.2f", l, c, r, p, e, t / hz / (n > 0 ? n : 1) * 1e6, r / s }')")
  echo "${rows[-1]}" >&2
  total_errors=$((total_errors + errors))
  last_rps=$rps
}

# One private-key operation opens each request: openssl's sign/s for the key size on one core.
single=$(openssl speed -seconds 5 "rsa$bits" 2>/dev/null | awk -v b="$bits" '$1 == "rsa" && $2 == b {print $6}')
total_errors=0
last_rps=0
echo "RSA-$bits keys, ${duration}s a row, wrk threads $threads; openssl rsa$bits private ops/s (one core): $single" >&2

# --- 1. One server on SQLite -----------------------------------------------------------------
openssl genrsa -traditional -out "$work/service.pem" "$bits" 2>/dev/null
openssl rsa -in "$work/service.pem" -pubout -out "$work/service.pub" 2>/dev/null
openssl genrsa -traditional -out "$work/reply.pem" "$bits" 2>/dev/null
openssl rsa -in "$work/reply.pem" -pubout -out "$work/reply.pub" 2>/dev/null
openssl rand -base64 32 >"$work/secrets.key"
cat >"$work/server.json" <<EOF
{
  "listen": "127.0.0.1:0",
  "database": {"driver": "sqlite", "path": "bench.db"},
  "servicePrivateKeyFile": "service.pem",
  "replyPublicKeyFile": "reply.pub",
  "secretsKeyFile": "secrets.key",
  "qiniu": {"rsHost": "http://127.0.0.1:9", "rsfHost": "http://127.0.0.1:9"}
}
EOF
"$server_bin" --config "$work/server.json" >"$work/stdout" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/stdout" && break; sleep 0.1; done
url=$(sed -n 's/^plumex-server listening on //p' "$work/stdout" | head -1)
[ -n "$url" ] || { cat "$work/server.log" >&2; exit 1; }
prepare "$url" "$work/service.pub" "$work/reply.pem"
measure "one replica, SQLite" 64 "$url" "$server_pid"
measure "one replica, SQLite" 512 "$url" "$server_pid"
kill "$server_pid"
wait "$server_pid" || true
server_pid=""

# --- 2. Two replicas on PostgreSQL behind nginx ----------------------------------------------
stack=$work/stack
eval "$(PLUMEX_SERVER_BINARY=$server_bin PLUMEX_SCALE_REPLICAS=2 PLUMEX_SCALE_KEY_BITS=$bits \
  scripts/scale-stack start "$stack" 2>"$work/stack.log")" || { cat "$work/stack.log" >&2; exit 1; }
read -r port1 _ <<<"$PLUMEX_SCALE_REPLICA_PORTS"
read -r pid1 pid2 <<<"$PLUMEX_SCALE_REPLICA_PIDS"
postmaster=$(head -1 "$PLUMEX_PG_FOLDER/data/postmaster.pid")
prepare "$PLUMEX_SCALE_URL" "$stack/keys/service-public.pem" "$stack/keys/reply-private.pem" \
  --cacert "$PLUMEX_SCALE_CA"
measure "one replica, PostgreSQL" 64 "http://127.0.0.1:$port1" "$pid1" "$postmaster"
direct_rps=$last_rps
measure "nginx (TLS), 2 replicas, PostgreSQL" 64 "$PLUMEX_SCALE_URL" \
  "$pid1" "$pid2" "$PLUMEX_SCALE_NGINX_PID" "$postmaster"
two_rps=$last_rps
measure "nginx (TLS), 2 replicas, PostgreSQL" 512 "$PLUMEX_SCALE_URL" \
  "$pid1" "$pid2" "$PLUMEX_SCALE_NGINX_PID" "$postmaster"
kill -TERM "$pid2"
while kill -0 "$pid2" 2>/dev/null; do sleep 0.1; done
measure "nginx (TLS), 1 replica, PostgreSQL" 64 "$PLUMEX_SCALE_URL" \
  "$pid1" "$PLUMEX_SCALE_NGINX_PID" "$postmaster"
one_rps=$last_rps

echo
printf '%-38s %5s %9s %9s %7s %10s %8s\n' "getConfig.php" "conns" "req/s" "p99" "errors" \
  "CPU us/req" "req/op"
printf '%s\n' "${rows[@]}"
echo "req/op: requests/s per openssl rsa$bits private-key ops/s of one core ($single)"
awk -v two="$two_rps" -v one="$one_rps" -v direct="$direct_rps" 'BEGIN {
  printf "gain of 2 replicas behind nginx (64 connections): x%.2f over 1 replica behind nginx, x%.2f over 1 replica alone\n",
    two / one, two / direct }'
echo "processors: $(nproc)"
if [ "$total_errors" -ne 0 ]; then
  echo "errors during the runs: $total_errors; nginx's log says:" >&2
  sed -n 's/.*\[\(error\|warn\)\] [0-9#]*: \*[0-9]* \([^,]*\),.*/\2/p' "$stack/logs/nginx-error.log" |
    sort | uniq -c >&2
  exit 1
fi
