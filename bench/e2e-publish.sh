#!/usr/bin/env bash
# End-to-end publishing speed on the local stack, with a release build (no sanitizers):
# `plumex-cli publish` of one SIZE_MIB .ipa (default 512), less the fixed cost of a publish (the
# same command on a tiny .apk: process start, settings fetch, any wait of the run before its first
# package, the page set), against `curl` sending the same bytes to the same devbucket in one form
# POST — the one part of a publish that cannot be avoided. Runs interleaved (publish, curl, tiny,
# driver, ...), median of RUNS (default 5) each; goal: (publish - tiny) / curl <= 1.10.
# The lower bound of that ratio, measured in the same runs: plumex-upload-bench, the storage
# client alone (the classes a publish uploads with, no publishing engine around them), sending
# the same file to the same devbucket (bench/upload-bench.sh measures that driver alone, on a lone
# devbucket, against curl in more ways).
# Also, for reading the figures: `unzip -q` of the whole archive (what a publish no longer does),
# and curl sending the same bytes by the block protocol the client uses for large files (4 MiB
# make-block requests, 4 at once, then make-file).
# Usage: bench/e2e-publish.sh [BUILD_DIR]   (default build/bench; configured with
# -DPLUMEX_BUILD_BENCH=ON and built when it has no plumex-cli or no driver yet). Needs curl,
# openssl, unzip, jq. Prints one line per figure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-512}
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

driver=$build/bench/plumex-upload-bench
if [[ ! -x "$build/src/cli/plumex-cli" || ! -x "$build/tests/samples/plumex-samples" ||
  ! -x "$driver" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF \
    -DPLUMEX_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target plumex-cli plumex-server plumex-devbucket plumex-samples \
    plumex-upload-bench
fi
cli=$build/src/cli/plumex-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/plumex-e2e-bench.XXXXXX")
cleanup() {
  stack_stop
  rm -rf "$work"
}
trap cleanup EXIT
# The archive, its extraction, its split blocks and what the bucket keeps of every run.
need_mib=$((size_mib * (4 + 4 * runs) + 1024))
has_free_mib "$work" "$need_mib" ||
  { echo "e2e-publish: skipped, needs about $need_mib MiB free under $work" >&2; exit 0; }
stack_start "$work" "$build" 19310 19320 19330

# The filler of the sample app is half incompressible, half text-like: its archive comes out at
# about 53 % of it.
"$build/tests/samples/plumex-samples" --ipa big.ipa --payload-mib $((size_mib * 189 / 100)) \
  "$work/packages" >/dev/null
"$build/tests/samples/plumex-samples" --apk tiny.apk "$work/packages" >/dev/null
ipa=$work/packages/big.ipa
size=$(stat -c %s "$ipa")

publish() { "$cli" publish "$1" >>"$work/cli.out" 2>>"$work/cli.err"; }
# The storage client alone, as a publish configures it for the package (4 blocks at once): the
# seconds of its upload, as the driver measures them (its process start is not part of them).
drive() {
  "$driver" --host "127.0.0.1:$port" --access-key "$ak" --secret-key "$sk" --bucket "$bucket" \
    --file "$ipa" --key "bench/driver-$1.ipa" --blocks 4 2>>"$work/driver.err" |
    tee -a "$work/driver.out" | jq -r 'select(.ok) | .seconds'
}
extract() { rm -rf "$work/unzip" && unzip -q "$ipa" -d "$work/unzip"; }
send() {
  local out
  out=$(curl -sS -o "$work/curl.body" -w '%{http_code}' -H 'Expect:' -F "token=$(token)" \
    -F "key=bench/curl-$1.ipa" -F "file=@$ipa;type=application/octet-stream" \
    "http://127.0.0.1:$port/")
  [[ "$out" == 200 ]] || { echo "curl: $out $(cat "$work/curl.body")" >&2; exit 1; }
}
split -b 4M -d -a 4 "$ipa" "$work/part."
parts=("$work"/part.*)
send_blocks() {
  local tok args=() ctxs part
  tok=$(token)
  for part in "${parts[@]}"; do
    ((${#args[@]})) && args+=(--next)
    args+=(-o "$part.json" -H 'Expect:' -H "Authorization: UpToken $tok"
      -H 'Content-Type: application/octet-stream' --data-binary "@$part"
      "http://127.0.0.1:$port/mkblk/$(stat -c %s "$part")")
  done
  curl -sS --no-progress-meter --fail --parallel --parallel-max 4 "${args[@]}"
  # (The replies end without a line break.)
  ctxs=$(for part in "${parts[@]}"; do
    printf '%s\n' "$(sed -n 's/.*"ctx" *: *"\([^"]*\)".*/\1/p' "$part.json")"
  done | paste -sd,)
  curl -sS --fail -o /dev/null -H "Authorization: UpToken $tok" -H 'Content-Type: text/plain' \
    --data-binary "$ctxs" \
    "http://127.0.0.1:$port/mkfile/$size/key/$(printf 'bench/blocks-%s.ipa' "$1" | b64url)"
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# One warm-up of each reads the archive into the page cache for all that follow.
publish "$ipa"
publish "$work/packages/tiny.apk"
extract
send warm

drive warm >/dev/null

for f in cli tiny curl driver unzip blocks ratio driverratio; do : >"$work/$f.times"; done
for i in $(seq "$runs"); do
  p=$(seconds publish "$ipa")
  c=$(seconds send "$i")
  t=$(seconds publish "$work/packages/tiny.apk")
  d=$(drive "$i")
  echo "$p" >>"$work/cli.times"
  echo "$c" >>"$work/curl.times"
  echo "$t" >>"$work/tiny.times"
  echo "$d" >>"$work/driver.times"
  awk -v p="$p" -v t="$t" -v c="$c" 'BEGIN { printf "%.3f\n", (p - t) / c }' >>"$work/ratio.times"
  [[ -n "$d" ]] && awk -v d="$d" -v c="$c" 'BEGIN { printf "%.3f\n", d / c }' >>"$work/driverratio.times"
  seconds extract >>"$work/unzip.times"
  seconds send_blocks "$i" >>"$work/blocks.times"
done
[[ $(grep -c 'i.html' "$work/cli.out") -eq $((2 * runs + 2)) ]] ||
  { echo "a publish failed:" >&2; cat "$work/cli.err" >&2; exit 1; }
[[ $(jq -s 'map(select(.ok)) | length' "$work/driver.out") -eq $((runs + 1)) ]] ||
  { echo "a driver upload failed:" >&2; cat "$work/driver.out" "$work/driver.err" >&2; exit 1; }

cli_s=$(median <"$work/cli.times")
tiny_s=$(median <"$work/tiny.times")
curl_s=$(median <"$work/curl.times")
driver_s=$(median <"$work/driver.times")
echo "package: $(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MiB .ipa, $runs runs, medians; load before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "plumex-cli publish: ${cli_s} s   (runs: $(paste -sd' ' "$work/cli.times"))"
echo "fixed cost of a publish (tiny .apk): ${tiny_s} s   (runs: $(paste -sd' ' "$work/tiny.times"))"
echo "curl form POST: ${curl_s} s   (runs: $(paste -sd' ' "$work/curl.times"))"
echo "storage client alone (plumex-upload-bench): ${driver_s} s   (runs: $(paste -sd' ' "$work/driver.times"))"
echo "unzip -q of the whole archive (not part of a publish any more): $(median <"$work/unzip.times") s"
echo "curl by blocks (4 MiB make-block requests, 4 at once, make-file): $(median <"$work/blocks.times") s"
awk -v a="$cli_s" -v t="$tiny_s" -v b="$(median <"$work/blocks.times")" 'BEGIN {
  printf "for reading: (publish - tiny) / curl by blocks (the same protocol as the client): %.2f\n", (a - t) / b }'
awk -v d="$driver_s" -v c="$curl_s" -v m="$(median <"$work/driverratio.times")" 'BEGIN {
  printf "lower bound, storage client alone / curl: %.2f of the medians, %.2f median of the runs\n", d / c, m }'
awk -v a="$cli_s" -v t="$tiny_s" -v c="$curl_s" -v m="$(median <"$work/ratio.times")" 'BEGIN {
  printf "ratio (publish - tiny) / curl: %.2f of the medians, %.2f median of the runs (goal <= 1.10)\n", (a - t) / c, m }'
