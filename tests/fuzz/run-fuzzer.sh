#!/bin/sh
# A short fuzz run for ctest: the fuzzer works on a scratch copy of the
# committed corpus in the build folder (the committed one is never written),
# with the regression inputs read as well. Any crash, sanitizer report, time-out
# or memory blow-up ends the run with a non-zero status.
#
#   run-fuzzer.sh <fuzzer> <source-dir> <work-dir> <seconds>
#
# <source-dir> holds corpus/, regression/ and optionally <name>.dict.
set -eu

fuzzer=$1
source_dir=$2
work_dir=$3
seconds=$4
name=$(basename "$source_dir")

rm -rf "$work_dir"
mkdir -p "$work_dir/corpus" "$work_dir/artifacts"
cp "$source_dir"/corpus/* "$work_dir/corpus/"

set -- -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work_dir/artifacts/"
if [ -f "$source_dir/$name.dict" ]; then
  set -- "$@" -dict="$source_dir/$name.dict"
fi

exec "$fuzzer" "$@" "$work_dir/corpus" "$source_dir/regression"
