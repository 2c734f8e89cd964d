#!/usr/bin/env bash
# The static binary for container images: builds it with ENVFILL_STATIC,
# checks that it needs no loader and no shared library, runs it in an
# empty root, and runs the command-line tests against it.
source "$(dirname "$0")/common.sh" static

need cmake g++ make libc6-dev binutils coreutils python3

build=build-static
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step "build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DENVFILL_STATIC=ON -DENVFILL_TESTS=OFF -DENVFILL_WERROR=ON >/dev/null
cmake --build "$build" -j "$JOBS" >/dev/null
binary="$build/envfill"


step "check that it is static"
headers=$(readelf --program-headers --wide "$binary")
if grep -q INTERP <<<"$headers"; then fail "$binary asks for a program interpreter"; fi
if grep -q DYNAMIC <<<"$headers"; then fail "$binary has a dynamic section"; fi
needed=$(readelf --dynamic "$binary" | grep NEEDED || true)
[ -z "$needed" ] || fail "$binary needs shared libraries:"$'\n'"$needed"

# Run inside a root that holds nothing but the binary and a template, as
# in an image built FROM scratch: no loader, no C library, no /proc.
step "run in an empty root"
image="$scratch/image"
mkdir -p "$image"
cp "$binary" "$image/envfill"
strip "$image/envfill"
printf 'Host={%%ENVFILL_CI_HOST%%}\n' > "$image/t"
env -i ENVFILL_CI_HOST=db.internal /usr/sbin/chroot "$image" /envfill /t >"$scratch/out" 2>"$scratch/err" \
    || fail "the binary exited $? in an empty root: $(cat "$scratch/err")"
[ "$(cat "$scratch/out")" = "Host=db.internal" ] || fail "in an empty root the binary wrote '$(cat "$scratch/out")'"
echo "static binary: $(stat -c %s "$binary") bytes, $(stat -c %s "$image/envfill") bytes stripped"

step "command-line tests"
python3 tests/cli_test.py --binary "$binary" --version "$VERSION"
