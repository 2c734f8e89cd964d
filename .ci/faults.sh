#!/usr/bin/env bash
# The huge and hostile inputs (4 GiB through a pipe and the rest), and the
# command-line tests once under valgrind memcheck. The fault table (injected
# read and write failures, full devices and file systems, signals, closed
# pipes) runs in the README's test command, on the build users make
# (.ci/readme.sh).
source "$(dirname "$0")/common.sh" faults

need cmake ninja-build g++ libgtest-dev python3 valgrind time

build=build-robust/gcc

step "build"
cmake --preset werror-gcc >/dev/null
cmake --build --preset werror-gcc -j "$JOBS"

step "huge and hostile inputs"
python3 tests/faults/huge_test.py --binary "$build/envfill" --reference "$build/tests/envfill_reference_expand" \
    --version "$VERSION"

step "command-line tests under valgrind memcheck"
python3 tests/cli_test.py --binary "$build/envfill" --version "$VERSION" \
    --launcher "valgrind --error-exitcode=99 -q --leak-check=full --errors-for-leak-kinds=definite"
echo "faults: all passed"
