#!/usr/bin/env bash
# Records everything fixhost prints for the whole corpus (every format, both parser classes,
# several code pages, round trips and writes of the printed trees) into one folder, so that two
# builds can be compared byte for byte:
#   bench/snapshot.sh build/release /tmp/before
#   bench/snapshot.sh build/release /tmp/after && diff -r /tmp/before /tmp/after
# Extra corpus folders can be named after the output folder.
set -u
build=${1:?build folder, e.g. build/release}
out=${2:?output folder}
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
fixhost="$build/host/fixhost"
dirs=("$here/tests/codec/data/corpus" "$here/tests/codec/data/corpus/ext" "$@")
mkdir -p "$out"

# Runs fixhost with the given arguments; keeps standard output, standard error and the exit code.
record() {
  local name=$1
  shift
  "$fixhost" "$@" >"$out/$name.out" 2>"$out/$name.err"
  echo $? >"$out/$name.rc"
}

n=0
for dir in "${dirs[@]}"; do
  files=("$dir"/*.fix)
  [ -e "${files[0]}" ] || continue
  n=$((n + 1))
  tag="d$n-$(basename "$dir")"
  for class in FIX FIXONLY; do
    for ccsid in 437 819 500 1047 1208; do
      for format in text xml json; do
        record "$tag.parse.$class.$ccsid.$format" parse --class "$class" --ccsid "$ccsid" \
          --format "$format" "${files[@]}"
      done
    done
    record "$tag.roundtrip.$class" roundtrip --class "$class" "${files[@]}"
    record "$tag.parse-j2.$class" parse -j 2 --class "$class" --format json "${files[@]}"
    for format in xml json; do
      record "$tag.write.$class.$format" write --class "$class" --format "$format" \
        <"$out/$tag.parse.$class.437.$format.out"
    done
  done
  record "$tag.parse.diagnostic" parse --diagnostic --format xml "${files[@]}"
done
record mgmt.getlevel mgmt GETLEVEL
# The versions name the time each module was compiled: not part of the comparison.
sed -i -E 's/\([A-Z][a-z]{2} +[0-9]+ [0-9]{4} [0-9:]{8}\)/(build time)/' "$out/mgmt.getlevel.out"
echo "$(ls "$out" | wc -l) files in $out"
