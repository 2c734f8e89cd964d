#!/usr/bin/env bash
# The arm64 leg: cross-builds envfill and its unit and differential tests,
# all statically linked, with Debian's aarch64 toolchain, against a GoogleTest
# cross-built from the sources that Debian's googletest package installs,
# and runs them all, the command-line table included, under
# qemu-aarch64-static (no binfmt registration needed); then makes the
# arm64 .deb of the static binary and lints it.
source "$(dirname "$0")/common.sh" arm64

need g++-aarch64-linux-gnu qemu-user-static googletest cmake ninja-build python3 binutils-aarch64-linux-gnu file dpkg-dev lintian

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
    -DENVFILL_STATIC=ON -DENVFILL_TESTS=ON -DENVFILL_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >/dev/null || fail "configuring the arm64 build"
cmake --build "$build" -j "$JOBS" >/dev/null || fail "building for arm64"
binary="$build/envfill"

step "check the binary"
description=$(file -b "$binary")
[[ "$description" == *"ARM aarch64"*"statically linked"* ]] || fail "$binary is: $description"
aarch64-linux-gnu-strip -o "$build/envfill.stripped" "$binary"
echo "arm64 static binary: $(stat -c %s "$binary") bytes, $(stat -c %s "$build/envfill.stripped") bytes stripped"

step "unit, differential and command-line tests under qemu-aarch64-static"
# Every test program is static, so the emulator runs without a library
# prefix, which would send every absolute name (the root the walks start
# from, /proc, /tmp) to a tree of its own. The table-less lookup test limits
# the address space, which the emulator's own reservations already fill: it
# runs on the host's build only.
ctest --test-dir "$build" -j "$JOBS" --output-on-failure \
    -E 'without_room_for_a_table' || fail "tests of the arm64 build"

step "arm64 Debian package"
rm -f "$build"/envfill_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack in $build"
deb="$build/envfill_${VERSION}_arm64.deb"
[ -f "$deb" ] || fail "cpack made no $deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is for '$(dpkg-deb -f "$deb" Architecture)'"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the static package depends on '$(dpkg-deb -f "$deb" Depends)'"
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
    fail "lintian found the problems above in $deb"
unpacked=$build/deb-contents
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
printf 'Host={%%ENVFILL_CI_HOST%%}\n' >"$build/packaged.tmpl"
output=$(env -i ENVFILL_CI_HOST=db.internal qemu-aarch64-static "$unpacked/usr/bin/envfill" "$build/packaged.tmpl" 2>/dev/null) ||
    fail "the packaged arm64 envfill failed"
[ "$output" = "Host=db.internal" ] || fail "the packaged arm64 envfill wrote '$output'"
echo "arm64 checks passed: $(basename "$deb")"
