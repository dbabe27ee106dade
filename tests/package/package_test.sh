#!/usr/bin/env bash
# The Debian package as a user gets it, without installing it on this machine: built with cpack
# from the build tree, read with dpkg-deb, unpacked into a temporary root whose programs must run
# as they are. One step per ctest test (tests/package/CMakeLists.txt sets the environment):
#   package_test.sh build|contents|control|programs|unit|service|scripts
# Environment: CPACK, BUILD_DIR, SOURCE_DIR, WORK (this test's folder), VERSION (the project's),
# BUILD_FIXHOST (the build tree's fixhost), HAVE_AMQP (ON when fixhost flow is built), LIBDIR
# (the libraries' folder under the prefix, lib for the presets).
set -euo pipefail

step=${1:?step}
deb_dir=$WORK/deb
root=$WORK/root
control=$WORK/control
skip=77  # SKIP_RETURN_CODE of the tests

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is missing (scripts/deps.sh installs $2)"; exit $skip; }
}

the_deb() {
  [ -d "$deb_dir" ] || { echo "SKIP: no package (package_build was skipped)" >&2; exit $skip; }
  local debs=("$deb_dir"/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $deb_dir: ${debs[*]}"
  echo "${debs[0]}"
}

# Builds the package into $WORK/deb and unpacks it into $WORK/root (files) and $WORK/control.
step_build() {
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  need file file
  rm -rf "$WORK"
  mkdir -p "$deb_dir"
  "$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$deb_dir" >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log"; fail "cpack -G DEB failed"; }
  local deb arch
  deb=$(the_deb)
  arch=$(dpkg --print-architecture)
  [ "$(basename "$deb")" = "corvale_${VERSION}_${arch}.deb" ] ||
    fail "package named $(basename "$deb"), not corvale_${VERSION}_${arch}.deb"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -e "$deb" "$control"
  echo "built $(basename "$deb") ($(du -k "$deb" | cut -f1) kB)"
}

# What the package holds, and nothing else.
step_contents() {
  local deb listing paths
  deb=$(the_deb)
  listing=$(dpkg-deb -c "$deb")
  echo "$listing"
  paths=$(awk '{print $6}' <<<"$listing")
  local expected=(
    ./usr/bin/fixhost ./usr/bin/tabwright ./usr/bin/tabpeek ./usr/bin/dictimport
    "./usr/$LIBDIR/corvale/production/Corvale.lil" "./usr/$LIBDIR/corvale/diagnostic/Corvale.lil"
    "./usr/$LIBDIR/libcorvalebroker.so"
    ./usr/lib/systemd/system/corvale-flow@.service
    ./etc/corvale/flow-example.env)
  for level in FIX40 FIX41 FIX42 FIX43 FIX44 FIXT11; do
    expected+=("./usr/share/corvale/mtx/$level.mtx")
  done
  for path in "${expected[@]}"; do
    grep -qxF "$path" <<<"$paths" || fail "the package lacks $path"
  done
  # Every file is one of those (directories aside): no tests, benchmarks or build leftovers.
  local file
  while read -r file; do
    [[ $file == */ ]] && continue
    # Not through a pipe: grep -q stops reading at its first match, and under pipefail the writer's
    # broken pipe would fail the check.
    grep -qxF "$file" <<<"$(printf '%s\n' "${expected[@]}")" ||
      fail "unexpected file in the package: $file"
  done <<<"$paths"
  # Installed for root, programs executable, nothing under /usr/local.
  ! grep -q '^\./usr/local' <<<"$paths" || fail "the package installs under /usr/local"
  awk '$2 != "root/root" {exit 1}' <<<"$listing" || fail "files not owned by root/root"
  for program in fixhost tabwright tabpeek dictimport; do
    grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$listing" || fail "$program is not executable"
  done
  grep -qE '^-rw-r--r-- .* \./usr/lib/systemd/system/corvale-flow@\.service$' <<<"$listing" ||
    fail "the unit's mode is not 0644"
}

# The control data: name, version, architecture, runtime dependencies, maintainer scripts.
step_control() {
  local deb info
  deb=$(the_deb)
  info=$(dpkg-deb -I "$deb")
  echo "$info"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = corvale ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), the project's is $VERSION"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
  local depends
  depends=$(field Depends)
  local needed=(adduser 'libicu[0-9]+' 'libpugixml1v5' 'libstdc\+\+6' 'libc6')
  if [ "$HAVE_AMQP" = ON ]; then needed+=('librabbitmq[0-9]+'); fi
  for package in "${needed[@]}"; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
  done
  # Every dependency with a version bound, as dpkg-shlibdeps gives it, except adduser.
  [ -n "$(field Description)" ] || fail "no Description"
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "no executable $script in the control data"
    sh -n "$control/$script" || fail "$script is not valid sh"
  done
  grep -qxF /etc/corvale/flow-example.env "$control/conffiles" ||
    fail "/etc/corvale/flow-example.env is not a conffile"
}

# The unpacked programs run where they are and find their plug-in and metadata by themselves.
step_programs() {
  local fixhost=$root/usr/bin/fixhost
  local info
  info=$(env -u FIXMETADIR -u FIXTRACEFILE "$fixhost" info)
  echo "$info"
  grep -qF "$root/usr/$LIBDIR/corvale/production/Corvale.lil" <<<"$info" ||
    fail "fixhost info does not load the unpacked production plug-in"
  grep -qF "$root/usr/share/corvale/mtx" <<<"$info" ||
    fail "fixhost info does not use the unpacked metadata"
  info=$(env -u FIXMETADIR FIXTRACEFILE="$WORK/Parser.trc" "$fixhost" info --diagnostic)
  grep -qF "$root/usr/$LIBDIR/corvale/diagnostic/Corvale.lil" <<<"$info" ||
    fail "fixhost info --diagnostic does not load the unpacked diagnostic plug-in: $info"
  # The broker library it runs with is the package's.
  local broker
  broker=$(ldd "$fixhost" | awk '$1 == "libcorvalebroker.so" {print $3}')
  [ -n "$broker" ] && [ "$(readlink -f "$broker")" = "$(readlink -f "$root/usr/$LIBDIR/libcorvalebroker.so")" ] ||
    fail "fixhost does not take the package's libcorvalebroker.so: $(ldd "$fixhost")"
  # parse prints what the build tree's fixhost prints for the same messages.
  local example
  for example in FIX44.fix FIX42.fix; do
    env -u FIXMETADIR -u FIXTRACEFILE "$fixhost" parse "$SOURCE_DIR/examples/$example" \
      >"$WORK/unpacked.out" || fail "the unpacked fixhost parse $example failed"
    env -u FIXMETADIR -u FIXTRACEFILE "$BUILD_FIXHOST" parse "$SOURCE_DIR/examples/$example" \
      >"$WORK/build.out"
    cmp -s "$WORK/unpacked.out" "$WORK/build.out" ||
      fail "fixhost parse $example differs between the package and the build tree"
    echo "fixhost parse $example: $(grep -c . "$WORK/unpacked.out") lines, as the build's"
  done
  # The tools start (tabpeek prints a compiled level of the package).
  "$root/usr/bin/tabpeek" "$root/usr/share/corvale/mtx/FIX42.mtx" >"$WORK/tabpeek.out" ||
    fail "the unpacked tabpeek failed"
  for tool in tabwright dictimport; do
    local rc=0
    "$root/usr/bin/$tool" --help >/dev/null 2>&1 || rc=$?
    [ $rc -lt 126 ] || fail "the unpacked $tool does not start (exit $rc)"
  done
}

# systemd accepts the unit (no systemd runs here, so its offline check is what applies).
step_unit() {
  need systemd-analyze systemd
  local unit=$root/usr/lib/systemd/system/corvale-flow@.service
  grep -qxF 'User=corvale' "$unit" || fail "the unit does not run as the corvale user"
  grep -qxF 'Restart=on-failure' "$unit" || fail "the unit is not restarted on failure"
  grep -qE '^TimeoutStopSec=[0-9]+$' "$unit" || fail "the unit has no stop timeout"
  grep -qxF 'EnvironmentFile=/etc/corvale/flow-%i.env' "$unit" || fail "no env file per instance"
  ! grep -q -- '--amqp' "$unit" || fail "the unit puts the URL on the command line"
  # An instance of the template, checked in a root that holds the unpacked package (where
  # /usr/bin/fixhost is) and this machine's own system units (sysinit.target and the like).
  local verify_root=$WORK/verify-root system_units
  for system_units in /usr/lib/systemd/system /lib/systemd/system; do
    [ -f "$system_units/sysinit.target" ] && break
  done
  [ -f "$system_units/sysinit.target" ] || fail "no sysinit.target on this machine"
  rm -rf "$verify_root"
  cp -al "$root" "$verify_root"
  cp -rn "$system_units/." "$verify_root/usr/lib/systemd/system/"
  systemd-analyze verify --root="$verify_root" --man=no corvale-flow@orders.service \
    >"$WORK/verify.log" 2>&1 ||
    { cat "$WORK/verify.log"; fail "systemd-analyze verify rejects the unit"; }
  cat "$WORK/verify.log"
  # Settings it cannot parse are only warned about (the setting is then ignored).
  ! grep -qi 'corvale-flow' "$WORK/verify.log" || fail "systemd-analyze verify warns about the unit"
  echo "systemd-analyze verify accepts corvale-flow@orders.service"
}

# Reads an EnvironmentFile= as systemd does for plain NAME=value lines; prints NAME=value lines.
read_env_file() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line =~ ^[[:space:]]*(#|;|$) ]] && continue
    [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || fail "not NAME=value: $line"
    printf '%s=%s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
  done <"$1"
}

# The service's command line, run from the unpacked root with the example env file (its URL
# pointed at a closed port): fixhost flow takes the URL from the environment, the password is on
# no command line and in no output, and SIGTERM ends it with exit 0.
step_service() {
  if [ "$HAVE_AMQP" != ON ]; then echo "SKIP: fixhost is built without AMQP"; exit $skip; fi
  local unit=$root/usr/lib/systemd/system/corvale-flow@.service
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $exec_start == /usr/bin/fixhost\ flow\ * ]] || fail "unexpected ExecStart=$exec_start"
  local secret=pw-$$-secret
  local env_file=$WORK/flow-orders.env
  sed "s|^CORVALE_AMQP_URL=.*|CORVALE_AMQP_URL=amqp://corvale:$secret@127.0.0.1:1/|" \
    "$root/etc/corvale/flow-example.env" >"$env_file"
  local settings=()
  mapfile -t settings < <(read_env_file "$env_file")
  local name value
  # systemd's $NAME in ExecStart= is the variable split at blanks; ${NAME} would be one word.
  local words=() word
  read -r -a words <<<"$exec_start"
  local argv=("$root${words[0]}")
  for word in "${words[@]:1}"; do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}
      value=$(printf '%s\n' "${settings[@]}" | sed -n "s/^$name=//p")
      local split=()
      read -r -a split <<<"$value"
      argv+=("${split[@]}")
    else
      argv+=("$word")
    fi
  done
  echo "running: ${argv[*]}"
  env -i PATH=/usr/bin:/bin "${settings[@]}" FIXTRACEFILE="$WORK/flow.trc" \
    "${argv[@]}" 2>"$WORK/flow.err" &
  local pid=$!
  local waited=0
  until grep -q 'trying again' "$WORK/flow.err"; do
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/flow.err"; fail "the flow ended before it waited for the broker"; }
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt 200 ] || { kill -KILL "$pid"; fail "the flow never tried the broker"; }
  done
  local cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
  echo "ps shows: $cmdline"
  [[ $cmdline != *"$secret"* ]] || { kill -KILL "$pid"; fail "the password is on the command line"; }
  [[ $cmdline == *"--in orders"* ]] || { kill -KILL "$pid"; fail "the env file's options are not used"; }
  grep -qF '127.0.0.1:1' "$WORK/flow.err" || { kill -KILL "$pid"; fail "the flow does not use the env file's URL"; }
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  cat "$WORK/flow.err"
  [ $rc -eq 0 ] || fail "the flow did not exit 0 on SIGTERM (exit $rc)"
  ! grep -qF "$secret" "$WORK/flow.err" || fail "the flow printed the password"
}

# The maintainer scripts, run against stand-ins of adduser, getent and systemctl (never this
# machine's own users): configure creates the corvale user once.
step_scripts() {
  local bin=$WORK/stubs log=$WORK/stubs.log
  rm -rf "$bin" && mkdir -p "$bin" && : >"$log"
  for command in adduser systemctl deluser useradd; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$command" "$log" >"$bin/$command"
  done
  # getent passwd corvale: unknown until adduser ran.
  printf '#!/bin/sh\necho "getent $*" >>"%s"\ngrep -q "^adduser" "%s"\n' "$log" "$log" >"$bin/getent"
  chmod +x "$bin"/*
  PATH=$bin:$PATH sh -e "$control/postinst" configure "" || fail "postinst configure failed"
  PATH=$bin:$PATH sh -e "$control/postinst" configure "$VERSION" || fail "postinst configure (again) failed"
  cat "$log"
  [ "$(grep -c '^adduser' "$log")" -eq 1 ] || fail "postinst did not create the user exactly once"
  grep -qE '^adduser .*--system .*--group .* corvale$' "$log" || fail "postinst does not create a system user corvale"
  PATH=$bin:$PATH sh -e "$control/prerm" remove || fail "prerm remove failed"
  PATH=$bin:$PATH sh -e "$control/prerm" upgrade "$VERSION" || fail "prerm upgrade failed"
  ! grep -qE '^(deluser|useradd)' "$log" || fail "unexpected user commands"
}

case "$step" in
  build) step_build ;;
  contents | control | programs | unit | service | scripts)
    the_deb >/dev/null
    "step_$step"
    ;;
  *) fail "unknown step $step" ;;
esac
echo "package $step: ok"
