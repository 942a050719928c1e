#!/bin/sh
# run_fuzzer.sh BINARY SEED_DIR WORK_DIR SECONDS
# Runs one libFuzzer target for a bounded time on the committed seeds. New
# inputs go to WORK_DIR (in the build tree), never into the committed corpus;
# a crashing input is left in WORK_DIR/artifacts/ to become a unit test case.
set -eu
binary=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
