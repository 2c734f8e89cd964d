#!/usr/bin/env bash
# Keeps the benchmarks building and running: the micro-benchmark for a
# moment, the end-to-end comparison in its quick mode. Speed is not judged
# here; a machine shared with other jobs could not judge it fairly.
source "$(dirname "$0")/common.sh" bench

need cmake ninja-build g++ libbenchmark-dev gettext-base python3


build_dir=build-ci-bench

step "build"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENVFILL_BENCH=ON -DENVFILL_TESTS=OFF >/dev/null ||
    fail "configure"
cmake --build "$build_dir" --target envfill envfill_bench_runner envfill_floor_reader envfill_scanner_bench >/dev/null || fail "build"

step "micro-benchmark"
"$build_dir/bench/envfill_scanner_bench" --benchmark_min_time=0.01 >/dev/null || fail "envfill_scanner_bench"

step "end-to-end, quick"
bench/run.sh --quick --build-dir "$build_dir" || fail "bench/run.sh --quick"

step "long values, quick"
python3 bench/long_values.py --envfill "$build_dir/envfill" --runner "$build_dir/bench/envfill_bench_runner" \
    --size-mib 4 --rounds 1 >/dev/null || fail "bench/long_values.py"
