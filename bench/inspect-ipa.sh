#!/usr/bin/env bash
# Inspection speed of a large .ipa, with a release build (no sanitizers): `plumex-cli inspect` of
# a SIZE_MIB .ipa (default 2048: the sample app's Payload/PlumexSample.app with its Info.plist and
# icon, plus one member of that size stored uncompressed) against `unzip -l` of the same file,
# which reads only the archive's directory. Inspection takes only Info.plist and the icon out of
# the archive, so it should cost about as little. Runs interleaved (inspect, unzip -l, ...),
# median of RUNS (default 7) each, archive in the page cache; goal: inspect / unzip -l <= 1.5.
# Also, for reading the figures: the same two on the small sample .ipa (the fixed cost: process
# start, Qt, the unzip processes), the large inspection less the small one (what the package's
# size adds; about 0 when the big member is never read) and the large over the small one.
# Usage: bench/inspect-ipa.sh [BUILD_DIR]   (default build/bench; configured and built when it
# has no plumex-cli yet). Needs zip and unzip, and about SIZE_MIB * 2.2 MiB free under TMPDIR
# (skipped with a message otherwise). Everything it makes is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-7}
size_mib=${SIZE_MIB:-2048}
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

for tool in zip unzip; do
  command -v "$tool" >/dev/null || { echo "inspect-ipa: $tool is missing" >&2; exit 2; }
done
if [[ ! -x "$build/src/cli/plumex-cli" || ! -x "$build/tests/samples/plumex-samples" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF >/dev/null
  cmake --build "$build" --target plumex-cli plumex-samples
fi
cli=$build/src/cli/plumex-cli

tmp=${TMPDIR:-/tmp}
# The member's file and the archive holding it, plus room.
need_mib=$((size_mib * 22 / 10 + 100))
if ! has_free_mib "$tmp" "$need_mib"; then
  echo "inspect-ipa: skipped, needs about $need_mib MiB free under $tmp" >&2
  exit 0
fi
work=$(mktemp -d "$tmp/plumex-inspect-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A home of the benchmark's own: the extraction folder and settings of the user stay untouched.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# The sample .ipa (real Info.plist and icon), then the large member added to its app, stored.
"$build/tests/samples/plumex-samples" --ipa small.ipa "$work" >/dev/null
cp "$work/small.ipa" "$work/big.ipa"
member=Payload/PlumexSample.app/Frameworks/Big.framework/Big
mkdir -p "$work/tree/$(dirname "$member")"
filler "$work/tree/$member" "$size_mib"
(cd "$work/tree" && zip -q -0 "$work/big.ipa" "$member")
rm -rf "$work/tree"
ipa=$work/big.ipa

inspect() { "$cli" inspect "$1" >"$work/inspect.out" 2>"$work/inspect.err"; }
list() { unzip -l "$1" >/dev/null; }

# The archive read once into the page cache, and both commands checked.
inspect "$ipa" || { echo "inspect failed:" >&2; cat "$work/inspect.err" >&2; exit 1; }
if ! grep -q 'com.plumex.sample' "$work/inspect.out" || ! grep -q 'icon: *found' "$work/inspect.out"; then
  echo "inspect did not read the app:" >&2
  cat "$work/inspect.out" "$work/inspect.err" >&2
  exit 1
fi
unzip -l "$ipa" | grep -q "$member" || { echo "unzip -l does not list $member" >&2; exit 1; }
cat "$ipa" >/dev/null

for f in inspect list ratio small_inspect small_list size_ratio; do : >"$work/$f.times"; done
for _ in $(seq "$runs"); do
  a=$(seconds inspect "$ipa")
  b=$(seconds list "$ipa")
  echo "$a" >>"$work/inspect.times"
  echo "$b" >>"$work/list.times"
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", a / b }' >>"$work/ratio.times"
  c=$(seconds inspect "$work/small.ipa")
  echo "$c" >>"$work/small_inspect.times"
  awk -v a="$a" -v c="$c" 'BEGIN { printf "%.3f\n", a / c }' >>"$work/size_ratio.times"
  seconds list "$work/small.ipa" >>"$work/small_list.times"
done

inspect_s=$(median <"$work/inspect.times")
list_s=$(median <"$work/list.times")
small_s=$(median <"$work/small_inspect.times")
echo "package: $(awk -v b="$(stat -c %s "$ipa")" 'BEGIN { printf "%.1f", b / 1048576 }') MiB .ipa (one $size_mib MiB stored member), $runs runs, medians"
echo "plumex-cli inspect: ${inspect_s} s   (runs: $(paste -sd' ' "$work/inspect.times"))"
echo "unzip -l:           ${list_s} s   (runs: $(paste -sd' ' "$work/list.times"))"
echo "small sample .ipa:  inspect $small_s s, unzip -l $(median <"$work/small_list.times") s"
awk -v a="$inspect_s" -v s="$small_s" -v m="$(median <"$work/size_ratio.times")" 'BEGIN {
  printf "what the size adds: inspect big - inspect small %.3f s; big / small %.2f of the medians, %.2f median of the runs\n", a - s, a / s, m }'
awk -v a="$inspect_s" -v b="$list_s" -v m="$(median <"$work/ratio.times")" 'BEGIN {
  printf "ratio inspect / unzip -l: %.2f of the medians, %.2f median of the runs (goal <= 1.5)\n", a / b, m }'
