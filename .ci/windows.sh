#!/usr/bin/env bash
# The Windows leg: cross-builds envfill.exe with mingw-w64 and runs the
# command-line table against it under Wine, then the rows that need a batch
# file, a second Windows program or a console (tests/windows/).
source "$(dirname "$0")/common.sh" windows

need g++-mingw-w64-x86-64 wine wine64 clang-tidy cmake make python3

BUILD_DIR=build-win

step "cross-building $BUILD_DIR/envfill.exe"
cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DENVFILL_TESTS=OFF -DENVFILL_WERROR=ON >/dev/null || fail "configuring the cross build"
cmake --build "$BUILD_DIR" -j "$JOBS" || fail "cross-building envfill.exe"
# The second program of the Windows rows: sets variables through the wide
# call and holds files as other programs do.
x86_64-w64-mingw32-g++-win32 -std=c++17 -municode -O1 -static -Wall -Wextra -Werror \
    -o "$BUILD_DIR/launch.exe" tests/windows/launch.cpp || fail "cross-building launch.exe"

# The lint leg's clang-tidy sees the code as Linux builds it; this looks at
# the Windows side of every #ifdef and the Windows layers, with the mingw-w64
# headers.
step "clang-tidy over the code as Windows builds it"
gxx_include=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-win32/include/c++ | sort -V | tail -n 1)
# mingw-w64 declares the function that a failed assert calls without
# saying that it never returns, so the analyzer would walk on past every
# assert as if the claim could be false; declared first here as the C
# library's abort() is, the claims hold for it as they do on Linux.
tidy_assert=$(mktemp --suffix=.h)
cat >"$tidy_assert" <<'DECLARATION'
extern "C" __declspec(dllimport) void __cdecl _assert(const char *, const char *, unsigned)
    __attribute__((noreturn));
DECLARATION
tidy_flags=(--target=x86_64-w64-mingw32 -std=c++17 -I. "-DENVFILL_VERSION=\"$VERSION\"" -include "$tidy_assert"
    -isystem "$gxx_include" -isystem "$gxx_include/x86_64-w64-mingw32" -isystem /usr/x86_64-w64-mingw32/include)
tidy_log=$(mktemp)
if ! printf '%s\n' expand/*.cpp files/*.cpp front/*.cpp | grep -v -e '_posix\.cpp$' -e '_linux\.cpp$' |
    xargs -P "$JOBS" -I{} clang-tidy --quiet {} -- "${tidy_flags[@]}" >"$tidy_log" 2>&1; then
    grep -E -A3 '(warning|error):' "$tidy_log" || cat "$tidy_log"
    rm -f "$tidy_log" "$tidy_assert"
    fail "clang-tidy findings in the Windows build of the tool"
fi
rm -f "$tidy_log" "$tidy_assert"

# Wine quiet and unattended: no debug channels, a prefix of its own that
# nothing else has touched, no display, and no offer to install Mono or Gecko.
WINE_HOME=$(mktemp -d)
export WINEPREFIX="$WINE_HOME/prefix"
mkdir "$WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine reads the Linux command line and environment in the locale's
# encoding: UTF-8, so that names and values beyond any code page pass.
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINE_HOME"
}
trap stop_wine EXIT

step "setting up the Wine prefix"
# One server and its services for the whole run. The services that the
# first Wine start launches inherit its standard streams and would hold a
# test's pipes open, so they are started here, with nothing to hold.
wineserver -p </dev/null >/dev/null 2>&1 || fail "wineserver could not be started"
wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot could not set up $WINEPREFIX"

step "checking the console basics"
usage_status=0
usage=$(wine "$BUILD_DIR/envfill.exe" 2>&1 >/dev/null </dev/null) || usage_status=$?
[ "$usage_status" -eq 255 ] || fail "envfill.exe without arguments exited $usage_status, not 255"
case "$usage" in
*$'\r\n'"usage: "[A-Z]:\\*envfill.exe" <File to Patch> [<Patched File>]"$'\r') ;;
*) fail "unexpected usage line from envfill.exe: $(printf '%q' "$usage")" ;;
esac

step "running the command-line table under Wine"
python3 tests/cli_test.py --binary "$BUILD_DIR/envfill.exe" --launcher wine --platform windows \
    --version "$VERSION" --pass-env WINEPREFIX,WINEDEBUG,WINEDLLOVERRIDES,LANG ||
    fail "command-line table against envfill.exe under Wine"

step "running the Windows rows under Wine"
python3 tests/windows/windows_test.py --binary "$BUILD_DIR/envfill.exe" --launch "$BUILD_DIR/launch.exe" \
    --pass-env WINEPREFIX,WINEDEBUG,WINEDLLOVERRIDES ||
    fail "Windows rows against envfill.exe under Wine"

step "passed"
