#!/usr/bin/env bash
# Inspection speed of .ipa files, with a release build (no sanitizers). Inspection reads the
# archive's directory once and takes only the Info.plist, the icon and the profile out of it, so
# it should cost about what listing the archive costs, whatever the package's size. Runs
# interleaved, median of RUNS (default 7, at least 3) each, archives in the page cache:
#  1. `plumex-cli inspect` of a SIZE_MIB .ipa (default 2048: the sample app's
#     Payload/PlumexSample.app with its Info.plist, icon and profile, plus one member of that size
#     stored uncompressed) against `unzip -l` of the same file; goal: inspect / unzip -l <= 1.5.
#  2. The same of an .ipa whose archive lists 50,000 entries beside a 1 GiB stored member (the
#     directory's size is what costs here); goal: inspect / unzip -l <= 1.5.
#  3. `plumex-cli inspect` of a 1 MiB .ipa against `plumex-cli --version` (the fixed cost of the
#     process, Qt and the inspection's own start); goal: inspect / --version <= 1.5.
# Also, for reading the figures: the same two on the small sample .ipa, the large inspection less
# the small one (what the package's size adds; about 0 when the big member is never read) and
# the large over the small one.
# Usage: bench/inspect-ipa.sh [BUILD_DIR]   (default build/bench; configured and built when it
# has no plumex-cli yet). Needs zip, unzip and python3, and about (SIZE_MIB + 1024) * 2.2 MiB
# free under TMPDIR (skipped with a message otherwise). Everything it makes is removed at the
# end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-7}
((runs >= 3)) || runs=3
size_mib=${SIZE_MIB:-2048}
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

for tool in zip unzip python3; do
  command -v "$tool" >/dev/null || { echo "inspect-ipa: $tool is missing" >&2; exit 2; }
done
if [[ ! -x "$build/src/cli/plumex-cli" || ! -x "$build/tests/samples/plumex-samples" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF >/dev/null
  cmake --build "$build" --target plumex-cli plumex-samples
fi
cli=$build/src/cli/plumex-cli

tmp=${TMPDIR:-/tmp}
# Each large member's file and the archive holding it, plus room.
need_mib=$(((size_mib + 1024) * 22 / 10 + 100))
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

# The sample .ipa with 50,000 small members more, then a 1 GiB member stored.
cp "$work/small.ipa" "$work/wide.ipa"
python3 - "$work/wide.ipa" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a", zipfile.ZIP_DEFLATED) as z:
    for i in range(50000 - len(z.namelist()) - 1):
        z.writestr("Payload/PlumexSample.app/Assets/asset-%05d.png" % i, b"asset %d" % i)
PY
mkdir -p "$work/tree/$(dirname "$member")"
filler "$work/tree/$member" 1024
(cd "$work/tree" && zip -q -0 "$work/wide.ipa" "$member")
rm -rf "$work/tree"
wide=$work/wide.ipa
entries=$(unzip -Z1 "$wide" | wc -l)
[[ "$entries" -eq 50000 ]] || { echo "wide.ipa lists $entries entries, not 50000" >&2; exit 1; }

# A 1 MiB .ipa: the sample with random bytes stored beside its app up to that size.
cp "$work/small.ipa" "$work/one.ipa"
pad=Payload/PlumexSample.app/Frameworks/Pad.framework/Pad
mkdir -p "$work/tree/$(dirname "$pad")"
head -c $((1048576 - $(stat -c %s "$work/small.ipa") - 2 * ${#pad} - 100)) /dev/urandom >"$work/tree/$pad"
(cd "$work/tree" && zip -q -0 "$work/one.ipa" "$pad")
rm -rf "$work/tree"
one=$work/one.ipa

inspect() { "$cli" inspect "$1" >"$work/inspect.out" 2>"$work/inspect.err"; }
list() { unzip -l "$1" >/dev/null; }
version() { "$cli" --version >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }

# Each archive read once into the page cache, and the commands checked.
for package in "$ipa" "$wide" "$one"; do
  inspect "$package" || { echo "inspect failed:" >&2; cat "$work/inspect.err" >&2; exit 1; }
  if ! grep -q 'com.plumex.sample' "$work/inspect.out" || ! grep -q 'icon: *found' "$work/inspect.out"; then
    echo "inspect did not read the app of $package:" >&2
    cat "$work/inspect.out" "$work/inspect.err" >&2
    exit 1
  fi
  cat "$package" >/dev/null
done
for package in "$ipa" "$wide"; do
  grep -q "$member" < <(unzip -l "$package") || { echo "unzip -l does not list $member" >&2; exit 1; }
done
version || { echo "plumex-cli --version failed" >&2; exit 1; }

for f in inspect list ratio small_inspect small_list size_ratio wide_inspect wide_list wide_ratio \
  one_inspect version one_ratio; do : >"$work/$f.times"; done
for _ in $(seq "$runs"); do
  a=$(seconds inspect "$ipa")
  b=$(seconds list "$ipa")
  echo "$a" >>"$work/inspect.times"
  echo "$b" >>"$work/list.times"
  ratio "$a" "$b" >>"$work/ratio.times"
  c=$(seconds inspect "$work/small.ipa")
  echo "$c" >>"$work/small_inspect.times"
  ratio "$a" "$c" >>"$work/size_ratio.times"
  seconds list "$work/small.ipa" >>"$work/small_list.times"
  w=$(seconds inspect "$wide")
  l=$(seconds list "$wide")
  echo "$w" >>"$work/wide_inspect.times"
  echo "$l" >>"$work/wide_list.times"
  ratio "$w" "$l" >>"$work/wide_ratio.times"
  o=$(seconds inspect "$one")
  v=$(seconds version)
  echo "$o" >>"$work/one_inspect.times"
  echo "$v" >>"$work/version.times"
  ratio "$o" "$v" >>"$work/one_ratio.times"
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
wide_s=$(median <"$work/wide_inspect.times")
wide_list_s=$(median <"$work/wide_list.times")
echo "50,000 entries and 1 GiB stored ($(awk -v b="$(stat -c %s "$wide")" 'BEGIN { printf "%.1f", b / 1048576 }') MiB .ipa): inspect $wide_s s, unzip -l $wide_list_s s"
awk -v a="$wide_s" -v b="$wide_list_s" -v m="$(median <"$work/wide_ratio.times")" 'BEGIN {
  printf "ratio inspect / unzip -l, 50,000 entries: %.2f of the medians, %.2f median of the runs (goal <= 1.5)\n", a / b, m }'
one_s=$(median <"$work/one_inspect.times")
version_s=$(median <"$work/version.times")
echo "1 MiB .ipa ($(awk -v b="$(stat -c %s "$one")" 'BEGIN { printf "%.2f", b / 1048576 }') MiB): inspect $one_s s, plumex-cli --version $version_s s"
awk -v a="$one_s" -v b="$version_s" -v m="$(median <"$work/one_ratio.times")" 'BEGIN {
  printf "ratio inspect / --version, 1 MiB .ipa: %.2f of the medians, %.2f median of the runs (goal <= 1.5)\n", a / b, m }'
