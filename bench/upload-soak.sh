#!/usr/bin/env bash
# A long soak of resumable publishing, outside ./test, with a release build: one SIZE_MIB
# (default 2048) .ipa published by `plumex-cli publish --retries 3` through the local stack while
# the bucket drops DISCONNECTS (default 3) make-block connections mid-body and the CLI is killed
# with SIGKILL once, at about half way; then the same publish again. Goal: it finishes, the
# bucket's object is byte-identical, and at most one block the bucket had already accepted is
# sent again per interruption (counted from the bucket's request log).
# Usage: bench/upload-soak.sh [BUILD_DIR]   (default build/bench; configured and built when it
# has no plumex-cli yet). Needs curl, jq, openssl. Prints one line per figure. KEEP_WORK=1 keeps
# the work folder (logs, checkpoints, the bucket) for a look afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
size_mib=${SIZE_MIB:-2048}
disconnects=${DISCONNECTS:-3}
# The link the soak runs on: slow enough to land the interruptions where they are meant to be.
link_kbps=${LINK_KBPS:-800000}
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

if [[ ! -x "$build/src/cli/plumex-cli" || ! -x "$build/tests/samples/plumex-samples" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF >/dev/null
  cmake --build "$build" --target plumex-cli plumex-server plumex-devbucket plumex-samples
fi
cli=$build/src/cli/plumex-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/plumex-upload-soak.XXXXXX")
cleanup() {
  [[ -n "${cli_pid:-}" ]] && kill -9 "$cli_pid" 2>/dev/null
  stack_stop
  if [[ -n "${KEEP_WORK:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
need_mib=$((size_mib * 5 + 1024))
has_free_mib "$work" "$need_mib" ||
  { echo "upload-soak: skipped, needs about $need_mib MiB free under $work" >&2; exit 0; }
export PLUMEX_LOCAL_BUCKET_ADMIN=1
stack_start "$work" "$build" 19410 19420 19430
admin() { curl -fsS -o /dev/null -X POST -d "$2" "http://127.0.0.1:$port/_admin/$1"; }

# The sample app's filler is half incompressible: its archive comes out at about 53 % of it.
"$build/tests/samples/plumex-samples" --ipa soak.ipa --payload-mib $((size_mib * 189 / 100)) \
  "$work/packages" >/dev/null
ipa=$work/packages/soak.ipa
size=$(stat -c %s "$ipa")
blocks=$(((size + 4194303) / 4194304))
echo "package: $((size / 1048576)) MiB, $blocks blocks"

admin reset '{}'
admin shaping "{\"latencyMs\":0,\"bandwidthKbps\":$link_kbps,\"shared\":true}"
# Disconnects spread over the first run and the second.
for ((i = 1; i <= disconnects; i++)); do
  admin faults "{\"route\":\"mkblk\",\"nth\":$((blocks * i / (disconnects + 2))),\"drop\":true}"
done

publish() { "$cli" --verbose publish --json --retries 3 "$ipa"; }

# First run: killed once the package is half way.
# exec: the background job is the CLI itself, so that the kill reaches it and not a subshell.
(exec "$cli" --verbose publish --json --retries 3 "$ipa" >"$work/run1.json" 2>"$work/run1.err") &
cli_pid=$!
while kill -0 "$cli_pid" 2>/dev/null; do
  fraction=$(jq -r 'select(.event == "progress") | .fraction' "$work/run1.json" 2>/dev/null | tail -n1)
  if [[ -n "$fraction" ]] && awk -v f="$fraction" 'BEGIN { exit !(f >= 0.5) }'; then
    kill -9 "$cli_pid"
    break
  fi
  sleep 0.2
done
wait "$cli_pid" 2>/dev/null || true
cli_pid=
echo "first run killed at fraction ${fraction:-?}"

start=$EPOCHREALTIME
publish >"$work/run2.json" 2>"$work/run2.err" || { cat "$work/run2.err" >&2; exit 1; }
end=$EPOCHREALTIME
address=$(jq -r 'select(.event == "published") | .address' "$work/run2.json")
[[ -n "$address" ]] || { echo "no published event" >&2; cat "$work/run2.json" >&2; exit 1; }
resumed=$(jq -s '[.[] | select(.event == "progress")] | first | .resumedBytes // 0' "$work/run2.json")
retries=$(jq -s '[.[] | select(.event == "retrying")] | length' "$work/run1.json" "$work/run2.json")

curl -fsS "http://127.0.0.1:$port/_admin/requests" >"$work/requests.json"
accepted=$(jq '[.[] | select(.route == "mkblk" and .status == 200)] | length' "$work/requests.json")
attempts=$(jq '[.[] | select(.route == "mkblk")] | length' "$work/requests.json")
key=$(jq -r '[.[] | select(.route == "mkfile" and .status == 200)] | last | .path' "$work/requests.json" |
  sed 's|.*/key/||; s|/.*||' | tr '_-' '/+' | base64 -d 2>/dev/null || true)
curl -fsS -o "$work/object" "http://127.0.0.1:$port/dl/$bucket/$key"
identical=no
cmp -s "$ipa" "$work/object" && identical=yes

interruptions=$((disconnects + 1))
awk -v b="$blocks" -v a="$accepted" -v t="$attempts" -v i="$interruptions" -v r="$resumed" \
  -v s="$start" -v e="$end" -v id="$identical" -v k="$key" -v rt="$retries" 'BEGIN {
  printf "object %s byte-identical: %s\n", k, id
  printf "make-block requests: %d for %d blocks (%d sent again in part or whole)\n", t, b, t - b
  printf "blocks accepted twice: %d over %d interruptions (goal: at most one per interruption)\n", a - b, i
  printf "second run resumed %.0f MiB and finished in %.1f s; retrying events: %d\n", r / 1048576, e - s, rt
}'
