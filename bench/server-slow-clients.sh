#!/usr/bin/env bash
# How quickly plumex-server answers beside clients that cost it nothing: release build, loopback.
#
#   1. GET /healthz on a fresh connection while SLOW connections trickle header lines (one
#      every 500 ms, never the end of the headers), against the same GET with no slow client;
#   2. the 503 a connection gets beyond the connection cap, against a GET /healthz answered on a
#      free slot of the same server.
#
# Each row is the median of RUNS timings (milliseconds) and its ratio to the row's reference,
# measured in the same run (each after three untimed requests); a ratio not above 1 means the
# slow or idle connections cost the answer nothing. (tst_server_load checks the facts themselves: the answers come before any slow client
# is dropped, and while the cap's connections are still open.)
#
#   bench/server-slow-clients.sh
#   SLOW=2000 RUNS=51 bench/server-slow-clients.sh
#
# Needs python3, openssl and curl. Builds build/bench-server (Release) unless PLUMEX_BENCH_BUILD
# names a build folder that has server/plumex-server.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench-common.sh
. bench/bench-common.sh

slow=${SLOW:-1000}
runs=${RUNS:-31}
cap=16
build=${PLUMEX_BENCH_BUILD:-build/bench-server}

for tool in python3 openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
if [ ! -x "$build/server/plumex-server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF \
    -DPLUMEX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target plumex-server
fi
server_bin=$(cd "$build/server" && pwd)/plumex-server

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A thousand slow clients and the server's own descriptors: more than the usual 1024.
ulimit -n "$(ulimit -Hn)"

openssl genrsa -traditional -out "$work/service.pem" 1024 2>/dev/null
openssl genrsa -traditional -out "$work/reply.pem" 1024 2>/dev/null
openssl rsa -in "$work/reply.pem" -pubout -out "$work/reply.pub" 2>/dev/null
openssl rand -base64 32 >"$work/secrets.key"

# NAME SETTINGS-MEMBERS: starts a server on SQLite; prints its port.
start_server() {
  local name=$1 members=$2 port
  cat >"$work/$name.json" <<EOF
{
  "listen": "127.0.0.1:0",
  "database": {"driver": "sqlite", "path": "$name.db"},
  "servicePrivateKeyFile": "service.pem",
  "replyPublicKeyFile": "reply.pub",
  "secretsKeyFile": "secrets.key",
  $members
  "qiniu": {"rsHost": "http://127.0.0.1:9", "rsfHost": "http://127.0.0.1:9"}
}
EOF
  "$server_bin" --config "$work/$name.json" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q "listening on" "$work/$name.out" && break; sleep 0.1; done
  port=$(sed -n 's|^plumex-server listening on http://127.0.0.1:||p' "$work/$name.out" | head -1)
  [ -n "$port" ] || { cat "$work/$name.log" >&2; exit 1; }
  echo "$port"
}

# A deadline longer than the whole run: no slow or idle connection is dropped meanwhile.
loaded=$(start_server loaded '"requestDeadlineMilliseconds": 600000,')
capped=$(start_server capped "\"requestDeadlineMilliseconds\": 600000, \"maxConnections\": $cap,")

# Timings in milliseconds, one a line: python3 bench/... MODE PORT RUNS [COUNT].
timings() {
  python3 - "$@" <<'EOF'
import socket, sys, threading, time

mode, port, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 0

def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(4096)
        if not piece:
            break
        data += piece
    return data

def timed_get():
    start = time.perf_counter()
    s = connect()
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = head(s)
    elapsed = (time.perf_counter() - start) * 1000
    s.close()
    return answer[9:12], elapsed

held = [connect() for _ in range(count)]
stop = threading.Event()
if mode == "slow":
    for s in held:
        s.sendall(b"POST /api/getConfig.php HTTP/1.1\r\n")
    def trickle():
        line = 0
        while not stop.wait(0.5):
            for s in held:
                s.sendall(b"X-Slow-%d: 1\r\n" % line)
            line += 1
    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(1)  # every slow connection accepted and trickling before the first timing
expected = b"503" if mode == "beyond-cap" else b"200"
for _ in range(3):  # warm-up, not timed
    timed_get()
for _ in range(runs):
    status, elapsed = timed_get()
    if status != expected:
        sys.exit("expected %s, got %r" % (expected.decode(), status))
    print("%.3f" % elapsed)
stop.set()
for s in held:
    s.close()
EOF
}

# LABEL REFERENCE-MS TIMINGS-FILE: a row.
row() {
  local median
  median=$(median <"$3")
  awk -v l="$1" -v m="$median" -v r="$2" 'BEGIN { printf "%-44s %9.3f ms %7.2f\n", l, m, m / r }'
}

timings plain "$loaded" "$runs" >"$work/plain.txt"
timings slow "$loaded" "$runs" "$slow" >"$work/slow.txt"
timings plain "$capped" "$runs" >"$work/free-slot.txt"
timings beyond-cap "$capped" "$runs" $cap >"$work/beyond-cap.txt"

plain=$(median <"$work/plain.txt")
free_slot=$(median <"$work/free-slot.txt")
printf '%-44s %12s %7s\n' "median of $runs" "time" "ratio"
row "GET /healthz, no slow client (reference)" "$plain" "$work/plain.txt"
row "GET /healthz beside $slow slow clients" "$plain" "$work/slow.txt"
row "GET /healthz on a free slot (reference)" "$free_slot" "$work/free-slot.txt"
row "503 beyond a cap of $cap held connections" "$free_slot" "$work/beyond-cap.txt"
