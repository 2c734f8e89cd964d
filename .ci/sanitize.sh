#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# and warning-free builds (-Wall -Wextra -Werror) with both gcc and clang.
source "$(dirname "$0")/common.sh" sanitize

need cmake ninja-build g++ clang libgtest-dev python3

jobs=$JOBS

step "build with AddressSanitizer and UndefinedBehaviorSanitizer (-Werror)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
step "test suite under the sanitizers"
ctest --preset asan -j "$jobs"

for compiler in gcc clang; do
    step "-Wall -Wextra -Werror build with $compiler"
    cmake --preset "werror-$compiler" >/dev/null
    cmake --build --preset "werror-$compiler" -j "$jobs"
done
# Each build runs the suites whose code it builds differently: the fault
# table tests file handling that neither the compiler nor the scanner's
# vector code changes, and runs once, in the README's test command; the
# command-line table runs where the scanner differs (portable), the unit
# and differential tests everywhere.
step "unit and differential tests, clang build"
ctest --preset werror-clang -j "$jobs" -E '^(faults|command_line)$'
step "test suite but the fault table, portable build (no vector instructions, asserts on)"
cmake --preset portable >/dev/null
cmake --build --preset portable -j "$jobs"
ctest --preset portable -j "$jobs" -E '^faults$'
echo "sanitize: all passed"
