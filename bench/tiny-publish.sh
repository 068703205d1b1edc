#!/usr/bin/env bash
# The fixed cost of publishing, with a release build (no sanitizers) on the local stack:
#   1. `plumex-cli publish` of one tiny .apk (process start, settings fetch, the package read,
#      the page set, its ten small uploads); goal: at most 0.3 s;
#   2. one `plumex-cli publish` of BATCH tiny .apk files (default 20), against BATCH times the
#      single publish's median measured in the same run; goal: batch / (BATCH x single) <= 1,
#      and batch <= BATCH x 0.3 s.
# For reading the figures, `plumex-cli --version` (the process start alone) is timed beside them.
# Runs interleaved (single, batch, version, ...), median of RUNS (default 5) each.
# Usage: bench/tiny-publish.sh [BUILD_DIR]   (default build/bench; configured and built when it
# has no plumex-cli yet). Prints one line per figure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-5}
batch=${BATCH:-20}
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

if [[ ! -x "$build/src/cli/plumex-cli" || ! -x "$build/tests/samples/plumex-samples" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF >/dev/null
  cmake --build "$build" --target plumex-cli plumex-server plumex-devbucket plumex-samples
fi
cli=$build/src/cli/plumex-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/plumex-tiny-bench.XXXXXX")
cleanup() {
  stack_stop
  rm -rf "$work"
}
trap cleanup EXIT
stack_start "$work" "$build" 19710 19720 19730

"$build/tests/samples/plumex-samples" --apk tiny.apk "$work/packages" >/dev/null
packages=()
for i in $(seq "$batch"); do
  cp "$work/packages/tiny.apk" "$work/packages/tiny-$i.apk"
  packages+=("$work/packages/tiny-$i.apk")
done

published=0
publish() {
  "$cli" publish "$@" >>"$work/cli.out" 2>>"$work/cli.err" ||
    { echo "a publish failed:" >&2; tail -n 5 "$work/cli.err" >&2; exit 1; }
  published=$((published + $#))
}
version() { "$cli" --version >/dev/null; }
# One warm-up of each: the programs and the package in the page cache, the service's database
# open.
publish "$work/packages/tiny.apk"
publish "${packages[@]}"
version

for f in single batch version; do : >"$work/$f.times"; done
for _ in $(seq "$runs"); do
  seconds publish "$work/packages/tiny.apk" >>"$work/single.times"
  seconds publish "${packages[@]}" >>"$work/batch.times"
  seconds version >>"$work/version.times"
done
# Every package published: one page address a package.
[[ $(grep -c 'i.html' "$work/cli.out") -eq "$published" ]] ||
  { echo "a publish failed:" >&2; cat "$work/cli.err" >&2; exit 1; }

single_s=$(median <"$work/single.times")
batch_s=$(median <"$work/batch.times")
echo "$runs runs, medians; a tiny .apk of $(stat -c %s "$work/packages/tiny.apk") bytes"
echo "plumex-cli --version (process start, for reading): $(median <"$work/version.times") s"
echo "plumex-cli publish, one tiny .apk: ${single_s} s (goal <= 0.3 s)   (runs: $(paste -sd' ' "$work/single.times"))"
echo "plumex-cli publish, $batch tiny .apk: ${batch_s} s (goal <= $(awk -v n="$batch" 'BEGIN { printf "%.1f", n * 0.3 }') s)   (runs: $(paste -sd' ' "$work/batch.times"))"
awk -v b="$batch_s" -v s="$single_s" -v n="$batch" 'BEGIN {
  printf "ratio batch / (%d x single): %.2f (goal <= 1)\n", n, b / (n * s) }'
