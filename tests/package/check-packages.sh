#!/usr/bin/env bash
# The Debian packages as a team installs them: builds them with scripts/build-packages (a Release
# build of its own, incremental on later runs), then for each package checks its fields and
# Depends (dpkg-deb --info), its exact file list and modes (dpkg-deb --contents), lintian, and
# runs the programs unpacked into a scratch root (dpkg-deb -x).
#   check-packages.sh SOURCE_DIR WORK_DIR VERSION
set -uo pipefail

source_dir=$1
work=$2
version=$3
arch=$(dpkg --print-architecture)
debs=$work/debs
root=$work/root
passed=0
failed=0

pass() { passed=$((passed + 1)); echo "ok    $*"; }
fail() { failed=$((failed + 1)); echo "FAIL  $*"; }
check() { # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

mkdir -p "$work"
echo "== scripts/build-packages (Release build in $work/build)"
# At the lowest priority: the tests running beside this one come first.
if ! nice -n 19 "$source_dir/scripts/build-packages" "$work/build" "$debs"; then
  echo "FAIL  scripts/build-packages"
  echo "0 passed, 1 failed"
  exit 1
fi

deb_of() { echo "$debs/${1}_${version}_${arch}.deb"; }
field() { dpkg-deb --field "$(deb_of "$1")" "$2"; }

# A Depends list is satisfied on this machine: every item has an installed alternative of a
# fitting version (the packages are built here, so their libraries must be installed here).
satisfiable() {
  local depends=$1 item alternative name relation wanted installed ok
  IFS=',' read -ra items <<<"$depends"
  for item in "${items[@]}"; do
    ok=no
    IFS='|' read -ra alternatives <<<"$item"
    for alternative in "${alternatives[@]}"; do
      read -r name relation wanted <<<"$(echo "$alternative" | sed -E 's/[()]/ /g')"
      name=${name%%:*}
      installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null) || continue
      [[ $installed == "install ok installed "* ]] || continue
      if [ -z "$relation" ] ||
        dpkg --compare-versions "${installed##* }" "$relation" "${wanted%% *}"; then
        ok=yes
        break
      fi
    done
    if [ $ok = no ]; then
      echo "      not installable here: $item"
      return 1
    fi
  done
}

# The files (not folders) a package holds, as "mode owner/group path", sorted.
listing() {
  dpkg-deb --contents "$(deb_of "$1")" | awk '$1 !~ /^d/ {
      path = $6; sub(/^\./, "", path); print $1, $2, path }' | sort -k3
}

expected_listing() { # what each package must hold, nothing more
  local doc="-rw-r--r-- root/root /usr/share/doc/$1"
  {
    echo "$doc/changelog.gz"
    echo "$doc/copyright"
    case $1 in
    plumex)
      echo "-rwxr-xr-x root/root /usr/bin/plumex"
      echo "-rw-r--r-- root/root /usr/share/applications/plumex.desktop"
      echo "-rw-r--r-- root/root /usr/share/icons/hicolor/scalable/apps/plumex.svg"
      echo "-rw-r--r-- root/root /usr/share/mime/packages/plumex.xml"
      echo "$doc/README.md"
      ;;
    plumex-cli)
      echo "-rwxr-xr-x root/root /usr/bin/plumex-cli"
      echo "$doc/README.md"
      ;;
    plumex-server)
      echo "-rwxr-xr-x root/root /usr/bin/plumex-server"
      echo "-rw-r--r-- root/root /usr/lib/systemd/system/plumex-server.target"
      echo "-rw-r--r-- root/root /usr/lib/systemd/system/plumex-server@.service"
      echo "-rw-r--r-- root/root /usr/lib/sysusers.d/plumex.conf"
      echo "$doc/README.md"
      echo "$doc/README.systemd.md"
      echo "$doc/examples/nginx/plumex-server.conf"
      echo "$doc/examples/server-1.json.example"
      ;;
    plumex-devbucket)
      echo "-rwxr-xr-x root/root /usr/bin/plumex-devbucket"
      echo "$doc/README.md"
      ;;
    esac
  } | sort -k3
}

# The Debian packages of the Qt 6 libraries (and others) each program links.
linked_packages() {
  case $1 in
  plumex) echo libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6svg6 libssl3 ;;
  plumex-cli) echo libqt6core6 libqt6gui6 libqt6network6 libssl3 ;;
  plumex-server) echo libqt6core6 libqt6sql6 libqt6sql6-sqlite libqt6sql6-psql libssl3 ;;
  plumex-devbucket) echo libqt6core6 libssl3 zlib1g ;;
  esac
}

rm -rf "$root"
mkdir -p "$root"
for package in plumex plumex-cli plumex-server plumex-devbucket; do
  deb=$(deb_of "$package")
  echo "== $package"
  if [ ! -f "$deb" ]; then
    fail "$package: $(basename "$deb") was built"
    continue
  fi

  check "$package: Package, Version and Architecture" \
    test "$(field "$package" Package) $(field "$package" Version) $(field "$package" Architecture)" \
    = "$package $version $arch"
  for name in Maintainer Section Priority Homepage Description; do
    check "$package: $name is set" test -n "$(field "$package" "$name")"
  done
  depends=$(field "$package" Depends)
  echo "      Depends: $depends"
  for library in $(linked_packages "$package"); do
    check "$package: Depends names $library" grep -qE "(^|, )$library( |,|$)" <<<"$depends"
  done
  case $package in
  plumex | plumex-cli)
    check "$package: Depends does not name unzip (packages are read in place)" \
      bash -c '! grep -qE "(^|, )unzip( |,|$)" <<<"$1"' _ "$depends"
    ;;
  esac
  check "$package: Depends installable on this machine" satisfiable "$depends"

  if diff <(expected_listing "$package") <(listing "$package") >"$work/$package.diff"; then
    pass "$package: files, modes and owners"
  else
    fail "$package: files, modes and owners (- expected, + in the package)"
    sed 's/^/      /' "$work/$package.diff"
  fi

  if lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/$package.lintian" 2>&1; then
    pass "$package: lintian finds no error"
  else
    fail "$package: lintian finds no error"
  fi
  sed 's/^/      lintian: /' "$work/$package.lintian"

  dpkg-deb -x "$deb" "$root"
done

echo "== the programs, unpacked into $root"
binary=$root/usr/bin
for program in plumex plumex-cli plumex-server plumex-devbucket; do
  if [ -x "$binary/$program" ]; then
    missing=$(ldd "$binary/$program" | grep 'not found')
    check "$program: every library it links is found" test -z "$missing"
    check "$program: stripped" bash -c "! readelf -S '$binary/$program' | grep -q '\.symtab'"
  else
    fail "$program: unpacked to /usr/bin"
  fi
done

check_output() { # check_output DESCRIPTION EXPECTED COMMAND...: the command prints EXPECTED
  local what=$1 expected=$2 output
  shift 2
  output=$("$@" 2>&1)
  local status=$?
  if [ $status -eq 0 ] && [ "$output" = "$expected" ]; then
    pass "$what"
  else
    fail "$what (exit $status, printed: $output)"
  fi
}
export QT_QPA_PLATFORM=offscreen
check_output "plumex --version" "plumex $version" "$binary/plumex" --version
check_output "plumex-cli --version" "plumex-cli $version" "$binary/plumex-cli" --version
check_output "plumex-server --version" "plumex-server $version" "$binary/plumex-server" --version
check_output "plumex-devbucket --version" "plumex-devbucket $version" \
  "$binary/plumex-devbucket" --version
check "plumex-devbucket --help" bash -c "'$binary/plumex-devbucket' --help | grep -q -- --config"

echo "== the desktop entry and MIME types"
entry=$root/usr/share/applications/plumex.desktop
check "desktop-file-validate plumex.desktop" desktop-file-validate "$entry"
check "the entry opens files: Exec=plumex %F" grep -qx 'Exec=plumex %F' "$entry"
# A scratch MIME database of Debian's types and ours, as update-mime-database makes it on install.
mime=$work/mime
rm -rf "$mime"
mkdir -p "$mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$root/usr/share/mime/packages/plumex.xml" \
  "$mime/packages/"
check "update-mime-database takes plumex.xml" env XDG_DATA_DIRS="$work" update-mime-database "$mime"
check ".ipa files are application/x-ios-app" grep -qx '50:application/x-ios-app:\*\.ipa' "$mime/globs2"
check "application/x-ios-app is a kind of application/zip" \
  grep -qx 'application/x-ios-app application/zip' "$mime/subclasses"
types=$(sed -n 's/^MimeType=//p' "$entry" | tr ';' ' ')
for type in $types; do
  check "the entry's type $type is in the MIME database" grep -qx "$type" "$mime/types"
done
for type in application/vnd.android.package-archive application/x-ios-app; do
  check "the entry offers Plumex for $type" grep -qw "$type" <<<"$types"
done

echo "== the service's units and examples"
units=$root/usr/lib/systemd/system
for unit in plumex-server@.service plumex-server.target; do
  # shellcheck disable=SC2013 # one URI per word
  for documentation in $(sed -n 's/^Documentation=//p' "$units/$unit"); do
    check "$unit: its documentation ${documentation#file://} is installed" \
      test -f "$root${documentation#file://}"
  done
done
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$units/plumex-server@.service")
check "plumex-server@.service starts the installed $exec_start" test -x "$root$exec_start"
# What postinst does on a real system, done to the scratch root: the unit's user must come out.
user=$(sed -n 's/^User=//p' "$units/plumex-server@.service")
mkdir -p "$root/etc"
check "systemd-sysusers makes the user the unit runs as ($user)" \
  bash -c "systemd-sysusers --root='$root' plumex.conf &&
           grep -q '^$user:x:[0-9]*:[0-9]*:[^:]*:/var/lib/plumex:' '$root/etc/passwd'"
check "the settings example is JSON" jq -e 'has("listen")' \
  "$root/usr/share/doc/plumex-server/examples/server-1.json.example"
control=$work/server-control
rm -rf "$control"
dpkg-deb --control "$(deb_of plumex-server)" "$control"
for script in postinst postrm; do
  check "plumex-server $script is a valid shell script" sh -n "$control/$script"
done
check "postinst makes the plumex user" grep -q 'systemd-sysusers plumex.conf' "$control/postinst"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
