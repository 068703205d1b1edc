# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # root and work come from, and port/ak/sk/bucket/... go to, the caller
# Shared by the benchmark scripts (sourced, not run): timing, medians, free disk, the local stack
# in a home of the benchmark's own, a lone devbucket, and upload tokens for curl.

# Decimal points, whatever the user's locale.
export LC_ALL=C.UTF-8

# command... -> wall seconds of the command, on standard output (the shell's own clock: no
# process is started around the command).
seconds() {
  local start end
  start=$EPOCHREALTIME
  "$@"
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}

# Numbers, one a line -> their median.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# FOLDER MIB -> true when the file system of FOLDER has MIB MiB free.
has_free_mib() {
  local free
  free=$(df -Pk "$1" | awk 'NR == 2 { print int($4 / 1024) }')
  [[ "$free" -ge "$2" ]]
}

# FILE MIB: MIB MiB of random-looking data made quickly (one 64 MiB random block repeated; a
# stored zip member does not compress it, so the size is what it is).
filler() {
  local block=$1.block left=$2
  head -c 64M /dev/urandom >"$block"
  : >"$1"
  while ((left >= 64)); do cat "$block" >>"$1"; left=$((left - 64)); done
  ((left > 0)) && head -c "${left}M" "$block" >>"$1"
  rm -f "$block"
}

# WORK BUILD BUCKET_PORT SERVICE_PORT TLS_PORT: starts the local stack with its state and a home
# of the benchmark's own under WORK (nothing of the user's is touched); BENCH_BUCKET_PORT,
# BENCH_SERVICE_PORT and BENCH_TLS_PORT replace the ports given. Needs root (the repository).
# Sets PLUMEX_SETTINGS, port, ak, sk, bucket. The caller's EXIT trap must call stack_stop.
stack_start() {
  local work=$1 build=$2
  export PLUMEX_RUN_BUILD=$build PLUMEX_LOCAL_STATE=$work/state
  export PLUMEX_LOCAL_BUCKET_PORT=${BENCH_BUCKET_PORT:-$3}
  export PLUMEX_LOCAL_SERVICE_PORT=${BENCH_SERVICE_PORT:-$4}
  export PLUMEX_LOCAL_TLS_PORT=${BENCH_TLS_PORT:-$5}
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
  export XDG_DATA_HOME=$work/home/.local/share XDG_STATE_HOME=$work/home/.local/state
  export XDG_RUNTIME_DIR=$work/runtime
  unset PLUMEX_SETTINGS
  mkdir -p "$HOME/Documents" && mkdir -m 700 "$XDG_RUNTIME_DIR"
  "$root/scripts/local-stack" start 2>"$work/stack.log" || { cat "$work/stack.log" >&2; return 1; }
  eval "$("$root/scripts/local-stack" env)"
  port=$PLUMEX_LOCAL_BUCKET_PORT
  ak=$(cat "$work/state/bucket-access-key")
  sk=$(cat "$work/state/bucket-secret-key")
  bucket=plumex-local
}
stack_stop() { "$root/scripts/local-stack" stop 2>/dev/null || true; }

# BUILD: finds the devbucket and the upload driver of a build configured with
# -DPLUMEX_BUILD_BENCH=ON (sets devbucket, driver) and names the account and bucket a lone
# devbucket is started with (ak, sk, bucket); exits when the build lacks them.
lone_bucket_tools() {
  devbucket=$(find "$1" -type f -name plumex-devbucket -perm -u+x | head -n1)
  driver=$(find "$1" -type f -name plumex-upload-bench -perm -u+x | head -n1)
  [[ -x "$devbucket" && -x "$driver" ]] ||
    { echo "build plumex-devbucket and plumex-upload-bench in $1 (-DPLUMEX_BUILD_BENCH=ON)" >&2; exit 2; }
  ak=bench-ak
  sk=bench-sk-0123456789
  bucket=bench
  bucket_pid=
}

# [NAME=VALUE...]: a fresh lone devbucket on its own data folder under $work, with its admin
# routes on and the environment given; sets port and bucket_pid. stop_bucket stops it (and does
# nothing when none runs, so an EXIT trap may call it).
start_bucket() {
  rm -rf "$work/data" && mkdir -p "$work/data"
  env "$@" "$devbucket" --listen 127.0.0.1:0 --data "$work/data" --account "$ak:$sk" \
    --bucket "$bucket" --enable-admin >"$work/bucket.out" 2>"$work/bucket.err" &
  bucket_pid=$!
  for _ in $(seq 200); do grep -q 'listening on' "$work/bucket.out" && break; sleep 0.05; done
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/bucket.out")
  [[ -n "$port" ]] || { cat "$work/bucket.err" >&2; exit 1; }
}
stop_bucket() {
  [[ -n "${bucket_pid:-}" ]] || return 0
  kill "$bucket_pid" 2>/dev/null
  wait "$bucket_pid" 2>/dev/null || true
  bucket_pid=
}

b64url() { base64 -w0 | tr '+/' '-_'; }
# An upload token for the stack's bucket, valid for an hour.
token() {
  local policy encoded sign
  policy="{\"scope\":\"$bucket\",\"deadline\":$(($(date +%s) + 3600))}"
  encoded=$(printf '%s' "$policy" | b64url)
  sign=$(printf '%s' "$encoded" | openssl dgst -sha1 -hmac "$sk" -binary | b64url)
  printf '%s:%s:%s' "$ak" "$sign" "$encoded"
}
