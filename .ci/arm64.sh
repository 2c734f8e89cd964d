#!/usr/bin/env bash
# The arm64 leg: cross-builds the static envfill and the unit and
# differential tests with Debian's aarch64 toolchain, against a GoogleTest
# cross-built from the sources that Debian's googletest package installs,
# and runs them all, the command-line table included, under
# qemu-aarch64-static (no binfmt registration needed).
source "$(dirname "$0")/common.sh" arm64

need g++-aarch64-linux-gnu qemu-user-static googletest cmake ninja-build python3 binutils-aarch64-linux-gnu file

build=build-arm64
toolchain=$PWD/cmake/aarch64-linux-gnu.cmake
gtest_prefix=$PWD/$build/googletest

step "cross-building GoogleTest"
cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null ||
    fail "configuring GoogleTest for arm64"
cmake --build "$build/googletest-build" -j "$JOBS" >/dev/null || fail "building GoogleTest for arm64"
cmake --install "$build/googletest-build" >/dev/null

step "cross-building envfill (static) and its tests"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DENVFILL_STATIC=ON -DENVFILL_TESTS=ON -DENVFILL_WERROR=ON \
    -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null || fail "configuring the arm64 build"
cmake --build "$build" -j "$JOBS" >/dev/null || fail "building for arm64"
binary="$build/envfill"

step "check the binary"
description=$(file -b "$binary")
[[ "$description" == *"ARM aarch64"*"statically linked"* ]] || fail "$binary is: $description"
aarch64-linux-gnu-strip -o "$build/envfill.stripped" "$binary"
echo "arm64 static binary: $(stat -c %s "$binary") bytes, $(stat -c %s "$build/envfill.stripped") bytes stripped"

step "unit, differential and command-line tests under qemu-aarch64-static"
ctest --test-dir "$build" -j "$JOBS" --output-on-failure || fail "tests of the arm64 build"
