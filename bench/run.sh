#!/usr/bin/env bash
# Runs the end-to-end benchmark: envfill side by side with cat, GNU
# envsubst and the floor reader on generated corpora, then prints medians
# and ratios.
#
#   bench/run.sh [--quick] [--build-dir DIR] [--workdir DIR] [--setting NAME=VALUE]...
#
# Builds the tool and the benchmark runner in DIR (default build-bench,
# Release) unless they are there already, and writes its corpora to a new
# temporary directory (about 1.3 GB in the full mode, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-bench
pass=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --quick) pass+=(--quick); shift ;;
    --workdir) pass+=(--workdir "$2"); shift 2 ;;
    --setting) pass+=(--setting "$2"); shift 2 ;;
    *) echo "usage: bench/run.sh [--quick] [--build-dir DIR] [--workdir DIR] [--setting NAME=VALUE]..." >&2; exit 2 ;;
    esac
done

command -v envsubst >/dev/null || { echo "bench/run.sh: envsubst is missing (Debian package gettext-base)" >&2; exit 1; }
if [ ! -x "$build_dir/envfill" ] || [ ! -x "$build_dir/bench/envfill_bench_runner" ] ||
    [ ! -x "$build_dir/bench/envfill_floor_reader" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENVFILL_BENCH=ON -DENVFILL_TESTS=OFF >/dev/null
fi
cmake --build "$build_dir" --target envfill envfill_bench_runner envfill_floor_reader >/dev/null
exec python3 bench/compare.py --envfill "$build_dir/envfill" --runner "$build_dir/bench/envfill_bench_runner" \
    --reader "$build_dir/bench/envfill_floor_reader" "${pass[@]}"
