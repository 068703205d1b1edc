#!/usr/bin/env bash
# The desktop app read through AT-SPI, the accessibility bus screen readers use: a local stack on
# free loopback ports, the app under Xvfb on a private D-Bus session with the AT-SPI bus, and
# read-tree.py driving and reading it.
#
# Also checks that the app's normal run leaves standard error empty.
#
# Usage: tests/atspi/run.sh BUILD_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:?usage: run.sh BUILD_FOLDER}
work=$(mktemp -d)
chmod 700 "$work"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export PLUMEX_RUN_BUILD=$build PLUMEX_LOCAL_STATE=$work/stack
export PLUMEX_LOCAL_BUCKET_PORT=$(free_port) PLUMEX_LOCAL_SERVICE_PORT=$(free_port)
export PLUMEX_LOCAL_TLS_PORT=$(free_port)
cleanup() {
  "$root/scripts/local-stack" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$root/scripts/local-stack" start >/dev/null 2>"$work/stack.err" || { cat "$work/stack.err" >&2; exit 1; }

# The app's own home, and packages for its queue: two the pre-flight check finds nothing in, and
# one with an expired provisioning profile.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export XDG_DATA_HOME=$work/home/.local/share PLUMEX_INSTANCE_FOLDER=$work/instance
mkdir -p "$HOME" "$PLUMEX_INSTANCE_FOLDER" && chmod 700 "$PLUMEX_INSTANCE_FOLDER"
"$root/tests/fixtures/make-preflight-fixtures" "$work/fixtures" >/dev/null
cp "$work/fixtures/ios-enterprise.ipa" "$work/Demo Build.ipa"
cp "$work/fixtures/android-signed-v2.apk" "$work/shop.apk"
cp "$work/fixtures/ios-expired.ipa" "$work/Expired Build.ipa"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
export NO_AT_BRIDGE=0 PLUMEX_SETTINGS=$work/stack/deployment.json
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0

xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  "$0/src/app/plumex" "$1/Demo Build.ipa" "$1/shop.apk" "$1/Expired Build.ipa" 2>"$1/app.err" &
  app=$!
  status=0
  /usr/bin/python3 "$2/read-tree.py" "Demo Build.ipa" "shop.apk" \
    "Expired Build.ipa，发布前检查：错误：…" || status=$?
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  # A normal run says nothing on standard error: Qt'"'"'s own messages are for --verbose.
  if [ -s "$1/app.err" ]; then
    echo "the app wrote to standard error:" >&2; cat "$1/app.err" >&2; status=1
  fi
  exit "$status"' "$build" "$work" "$here"
