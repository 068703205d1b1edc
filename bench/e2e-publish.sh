#!/usr/bin/env bash
# End-to-end publishing speed on the local stack, with a release build (no sanitizers):
# `plumex-cli publish` of one SIZE_MIB .ipa (default 300) against the sum of its unavoidable
# parts measured the same way: `unzip -q` of the archive, plus `curl` sending the same bytes to
# the devbucket in one form POST. Median of RUNS runs (default 5) each; goal: ratio <= 1.3.
# Also, for reading the figures: the fixed cost of a publish (process start, settings fetch, page
# set of a tiny .apk), and curl sending the same bytes by the block protocol the client uses for
# large files (4 MiB make-block requests, 4 at once, then make-file).
# Usage: bench/e2e-publish.sh [BUILD_DIR]   (default build/bench; configured and built when it
# has no plumex-cli yet). Needs curl, openssl, unzip. Prints one line per figure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-300}

if [[ ! -x "$build/src/cli/plumex-cli" || ! -x "$build/tests/samples/plumex-samples" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF >/dev/null
  cmake --build "$build" --target plumex-cli plumex-server plumex-devbucket plumex-samples
fi
cli=$build/src/cli/plumex-cli

work=$(mktemp -d "${TMPDIR:-/tmp}/plumex-e2e-bench.XXXXXX")
# A stack and a home of the benchmark's own: nothing of the user's is touched.
export PLUMEX_RUN_BUILD=$build PLUMEX_LOCAL_STATE=$work/state
export PLUMEX_LOCAL_BUCKET_PORT=${BENCH_BUCKET_PORT:-19310} PLUMEX_LOCAL_SERVICE_PORT=${BENCH_SERVICE_PORT:-19320}
export PLUMEX_LOCAL_TLS_PORT=${BENCH_TLS_PORT:-19330}
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export XDG_DATA_HOME=$work/home/.local/share XDG_STATE_HOME=$work/home/.local/state
unset PLUMEX_SETTINGS
mkdir -p "$HOME/Documents"
cleanup() {
  "$root/scripts/local-stack" stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/local-stack" start 2>"$work/stack.log" || { cat "$work/stack.log" >&2; exit 1; }
eval "$("$root/scripts/local-stack" env)"
port=$PLUMEX_LOCAL_BUCKET_PORT
ak=$(cat "$work/state/bucket-access-key")
sk=$(cat "$work/state/bucket-secret-key")
bucket=plumex-local

# The filler of the sample app is half incompressible, half text-like: its archive comes out at
# about 53 % of it.
"$build/tests/samples/plumex-samples" --ipa big.ipa --payload-mib $((size_mib * 189 / 100)) \
  "$work/packages" >/dev/null
"$build/tests/samples/plumex-samples" --apk tiny.apk "$work/packages" >/dev/null
ipa=$work/packages/big.ipa
size=$(stat -c %s "$ipa")

b64url() { base64 -w0 | tr '+/' '-_'; }
token() {
  local policy encoded sign
  policy="{\"scope\":\"$bucket\",\"deadline\":$(($(date +%s) + 3600))}"
  encoded=$(printf '%s' "$policy" | b64url)
  sign=$(printf '%s' "$encoded" | openssl dgst -sha1 -hmac "$sk" -binary | b64url)
  printf '%s:%s:%s' "$ak" "$sign" "$encoded"
}
seconds() { # command... -> wall seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}
publish() { "$cli" publish "$1" >>"$work/cli.out" 2>>"$work/cli.err"; }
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
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One warm-up of each reads the archive into the page cache for all that follow.
publish "$ipa"
extract
send warm

: >"$work/cli.times"; : >"$work/unzip.times"; : >"$work/curl.times"; : >"$work/sum.times"
: >"$work/tiny.times"; : >"$work/blocks.times"
for i in $(seq "$runs"); do
  seconds publish "$ipa" >>"$work/cli.times"
  u=$(seconds extract)
  c=$(seconds send "$i")
  echo "$u" >>"$work/unzip.times"
  echo "$c" >>"$work/curl.times"
  awk -v u="$u" -v c="$c" 'BEGIN { printf "%.3f\n", u + c }' >>"$work/sum.times"
  seconds publish "$work/packages/tiny.apk" >>"$work/tiny.times"
  seconds send_blocks "$i" >>"$work/blocks.times"
done
[[ $(grep -c 'i.html' "$work/cli.out") -eq $((2 * runs + 1)) ]] ||
  { echo "a publish failed:" >&2; cat "$work/cli.err" >&2; exit 1; }

cli_s=$(median <"$work/cli.times")
unzip_s=$(median <"$work/unzip.times")
curl_s=$(median <"$work/curl.times")
sum_s=$(median <"$work/sum.times")
tiny_s=$(median <"$work/tiny.times")
echo "package: $(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }') MiB .ipa, $runs runs, medians"
echo "plumex-cli publish: ${cli_s} s   (runs: $(paste -sd' ' "$work/cli.times"))"
echo "unzip -q: ${unzip_s} s   curl form POST: ${curl_s} s   sum: ${sum_s} s"
echo "fixed cost of a publish (tiny .apk): ${tiny_s} s"
echo "curl by blocks (4 MiB make-block requests, 4 at once, make-file): $(median <"$work/blocks.times") s"
awk -v a="$cli_s" -v b="$sum_s" -v t="$tiny_s" 'BEGIN {
  printf "ratio publish / (unzip + curl): %.2f (goal <= 1.3)\n", a / b
  printf "ratio without the fixed cost: %.2f\n", (a - t) / b }'
