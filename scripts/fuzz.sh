#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan + UBSan) and runs each of them for
# the given number of seconds (default 60), one after another, starting from its committed seed
# corpus. What a run adds to the corpus stays in build/fuzz/corpus/<target>; an input that breaks
# a target is kept as build/fuzz/findings/<target>-crash-... and fails the script: commit it to
# fuzz/regressions/<target>/ once the fault is fixed, so that the tests replay it.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(parse_roundtrip stream mtx_loader tabwright_defs tree_readers)
fi

bash scripts/deps.sh fuzz
cmake --preset fuzz
cmake --build --preset fuzz

build=build/fuzz
mkdir -p "$build/findings"
status=0
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  if ! ASAN_OPTIONS=abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" \
      -dict=fuzz/fix.dict -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/findings/$target-"; then
    echo "fuzz_$target found a fault: see $build/findings/" >&2
    status=1
  fi
done
exit $status
