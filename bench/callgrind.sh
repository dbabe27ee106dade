#!/usr/bin/env bash
# Instructions per message of each fixhost bench mode, counted by callgrind (exact and repeatable
# on a busy machine, unlike wall-clock times):
#   bench/callgrind.sh build/release FILE...
# Each mode's pass runs twice (warm-up and one timed round); the count covers only that pass.
# PLUGIN names another plug-in to count in place of the build's Corvale.lil (the harness,
# build/release/bench/harness/CorvaleHarness.lil); the diagnostic build is then not counted.
# MODES counts only the modes it lists, e.g. MODES="passParseWalk QuickFixBench::toString".
# ONERUN=1 counts every mode in one run per file, each as the instructions of its pass and all it
# calls (the same count): one run instead of one per mode, for large files. The diagnostic build
# is still counted in a run of its own.
set -eu
build=${1:?build folder, e.g. build/release}
shift
fixhost=${FIXHOST:-$build/host/fixhost}  # FIXHOST: another build's fixhost as the harness
plugin=${PLUGIN:-$build/plugin/production/Corvale.lil}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
modes=(passParseWalk passParseHeader passParseOnly passWrite passBrokerFloor
       passDiagnosticWalk QuickFixBench::parseVisit QuickFixBench::toString)
[ -n "${PLUGIN:-}" ] && modes=("${modes[@]/passDiagnosticWalk/}")
[ -n "${MODES:-}" ] && read -r -a modes <<<"$MODES"
for file in "$@"; do
  messages=$("$fixhost" bench --repeat 1 --plugin "$plugin" "$file" 2>/dev/null |
    sed -n 's/^fixhost bench: .*: \([0-9]*\) messages.*/\1/p')
  printf '%s (%s messages)\n' "$file" "$messages"
  if [ -n "${ONERUN:-}" ]; then
    toggles=()
    for mode in "${modes[@]}"; do
      [ -n "$mode" ] && [ "$mode" != passDiagnosticWalk ] && toggles+=(--toggle-collect="*$mode*")
    done
    valgrind --tool=callgrind --callgrind-out-file="$out/all" "${toggles[@]}" \
      "$fixhost" bench --repeat 1 --plugin "$plugin" "$file" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes --threshold=100 "$out/all" >"$out/inclusive" 2>/dev/null
  fi
  for mode in "${modes[@]}"; do
    [ -n "$mode" ] || continue
    if [ -n "${ONERUN:-}" ] && [ "$mode" != passDiagnosticWalk ]; then
      total=$(grep -F "$mode(" "$out/inclusive" | head -1 | sed 's/^ *\([0-9,]*\) .*/\1/' | tr -d ,)
      printf '  %-28s %10.0f instructions/message\n' "$mode" "$(echo "${total:-0} / (2 * $messages)" | bc -l)"
      continue
    fi
    # The diagnostic build (tracing off) is only timed when no plug-in is named: fixhost then
    # loads both builds of its own build folder.
    pluginArgs=(--plugin "$plugin")
    [ "$mode" = passDiagnosticWalk ] && pluginArgs=()
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect="*$mode*" \
      "$fixhost" bench --repeat 1 "${pluginArgs[@]}" "$file" >/dev/null 2>&1
    total=$(callgrind_annotate "$out/cg" 2>/dev/null | sed -n 's/^\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
    printf '  %-28s %10.0f instructions/message\n' "$mode" "$(echo "$total / (2 * $messages)" | bc -l)"
  done
done
