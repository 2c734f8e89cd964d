#!/usr/bin/env bash
# Fault tests (injected read and write failures, full devices and file
# systems, signals while patching in place, closed pipes), the huge and
# hostile inputs (4 GiB through a pipe and the rest), and the command-line
# tests once under valgrind memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -o DPkg::Lock::Timeout=300 --no-install-recommends cmake ninja-build g++ libgtest-dev python3 valgrind time >/dev/null

build=build-robust/gcc
trap 'echo "faults: FAILED at: $BASH_COMMAND" >&2' ERR
version=$(sed -n 's/^project(envfill VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

echo "--- faults: build"
cmake --preset werror-gcc >/dev/null
cmake --build --preset werror-gcc -j "$(nproc)"

echo "--- faults: injected faults"
python3 tests/faults/faults_test.py --binary "$build/envfill" \
    --shim "$build/tests/faults/libenvfill_fault_shim.so" --version "$version"

echo "--- faults: huge and hostile inputs"
python3 tests/faults/huge_test.py --binary "$build/envfill" --reference "$build/tests/envfill_reference_expand"

echo "--- faults: command-line tests under valgrind memcheck"
python3 tests/cli_test.py --binary "$build/envfill" --version "$version" \
    --launcher "valgrind --error-exitcode=99 -q --leak-check=full --errors-for-leak-kinds=definite"
echo "faults: all passed"
