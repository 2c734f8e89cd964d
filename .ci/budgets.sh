#!/usr/bin/env bash
# The budgets of size, speed and memory: the binaries' sizes are exact
# checks; speed and memory come from bench/budgets.py (see bench/README.md).
source "$(dirname "$0")/common.sh" budgets

need cmake ninja-build g++ libc6-dev binutils libbenchmark-dev gettext-base python3

# The binary's file size, Release and dynamic, stripped as it is installed
# (the unstripped size is printed beside it); the static one, stripped.
SIZE_MAX=$((64 * 1024))
STATIC_SIZE_MAX=$((1024 * 1024))

step "build"
cmake -S . -B build-ci-budgets -G Ninja -DCMAKE_BUILD_TYPE=Release -DENVFILL_BENCH=ON -DENVFILL_TESTS=OFF >/dev/null
cmake --build build-ci-budgets --target envfill envfill_bench_runner envfill_floor_reader >/dev/null
cmake -S . -B build-ci-budgets/portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DENVFILL_SIMD=OFF \
    -DENVFILL_TESTS=OFF >/dev/null
cmake --build build-ci-budgets/portable --target envfill >/dev/null
cmake -S . -B build-ci-budgets/static -G Ninja -DCMAKE_BUILD_TYPE=Release -DENVFILL_STATIC=ON \
    -DENVFILL_TESTS=OFF >/dev/null
cmake --build build-ci-budgets/static --target envfill >/dev/null
strip -o build-ci-budgets/static/envfill.stripped build-ci-budgets/static/envfill
strip -o build-ci-budgets/envfill.stripped build-ci-budgets/envfill

step "sizes"
broken=()
size=$(stat -c %s build-ci-budgets/envfill.stripped)
unstripped_size=$(stat -c %s build-ci-budgets/envfill)
static_size=$(stat -c %s build-ci-budgets/static/envfill.stripped)
report() { # label value budget
    if [ "$2" -le "$3" ]; then verdict=held; else verdict=BROKEN; broken+=("$1"); fi
    printf '  %-50s %9s   (budget <= %s: %s)\n' "$1" "$2" "$3" "$verdict"
}
report "build/envfill, Release, dynamic, stripped (bytes)" "$size" "$SIZE_MAX"
printf '  %-50s %9s\n' "the same, unstripped (bytes)" "$unstripped_size"
# The file grows by whole pages: the code and read-only data, and the data
# made read-only once loaded after them (RELRO), end on a page boundary.
# What a change may still add is what is left below that boundary.
read -r code_end relro_size < <(readelf -lW build-ci-budgets/envfill.stripped |
    awk '$1 == "LOAD" && $7 == "R" && $8 == "E" { code = $5 } $1 == "GNU_RELRO" { relro = $6 } END { print code, relro }')
used=$((code_end + relro_size))
printf '  %-50s %9s\n' "the same, room before its next 4 KiB page (bytes)" "$(( (used + 4095) / 4096 * 4096 - used ))"
report "static binary, stripped (bytes)" "$static_size" "$STATIC_SIZE_MAX"

step "speed and memory"
python3 bench/budgets.py --envfill build-ci-budgets/envfill --portable build-ci-budgets/portable/envfill \
    --static build-ci-budgets/static/envfill.stripped --runner build-ci-budgets/bench/envfill_bench_runner \
    --reader build-ci-budgets/bench/envfill_floor_reader || broken+=("speed or memory")

[ "${#broken[@]}" -eq 0 ] || fail "${broken[*]}"
step "all budgets held"
