#!/usr/bin/env bash
# Differential fuzzing: replays the corpus, then fuzzes for a bounded time
# (ENVFILL_FUZZ_SECONDS, 60 by default). Any crash or difference fails; the
# input that caused it is written into tests/fuzz/corpus/ as a finding, to
# be committed with the fix.
source "$(dirname "$0")/common.sh" fuzz

need cmake ninja-build clang libclang-rt-14-dev llvm

seconds=${ENVFILL_FUZZ_SECONDS:-60}
corpus=tests/fuzz/corpus
fuzzer=build-fuzz/tests/fuzz/envfill_fuzz

step "build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"

step "replay $(ls "$corpus" | wc -l) corpus entries"
"$fuzzer" -runs=0 "$corpus"/* 2>&1 | tail -n 3

step "${seconds}s of new inputs"
scratch=$(mktemp -d)
cp "$corpus"/* "$scratch"/
log=$(mktemp)
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=12000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$corpus/finding-" "$scratch" >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added' "$log" || true
if [ "$status" -ne 0 ] || ls "$corpus"/finding-* >/dev/null 2>&1; then
    grep -E -A 30 '==ERROR|expected [0-9]+ bytes|runtime error|SUMMARY' "$log" | head -n 60 || tail -n 60 "$log"
    echo "fuzz: FAILED; findings to add to the corpus:" >&2
    ls -l "$corpus"/finding-* >&2 || true
    exit 1
fi
rm -rf "$scratch" "$log"
echo "fuzz: passed"
