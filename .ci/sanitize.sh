#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# and warning-free builds (-Wall -Wextra -Werror) with both gcc and clang.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -o DPkg::Lock::Timeout=300 --no-install-recommends cmake ninja-build g++ clang libgtest-dev python3 >/dev/null

jobs=$(nproc)
step() { echo "--- sanitize: $*"; }
trap 'echo "sanitize: FAILED at: $BASH_COMMAND" >&2' ERR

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
step "test suite, clang build"
ctest --preset werror-clang -j "$jobs"
echo "sanitize: all passed"
