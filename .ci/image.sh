#!/usr/bin/env bash
# The container image: builds the static envfill for amd64 and arm64, puts
# each into an image FROM scratch with the Containerfile, joins both in one
# manifest list, runs the amd64 image on a template copied in, and exports
# the list as an OCI archive. buildah keeps its storage (driver vfs) inside
# the build tree and needs no network, no daemon and no base image.
source "$(dirname "$0")/common.sh" image

need buildah cmake ninja-build g++ libc6-dev g++-aarch64-linux-gnu binutils binutils-aarch64-linux-gnu file

build=build-image
rm -rf "$build"
mkdir -p "$build/context/amd64" "$build/context/arm64"
buildah_in_tree=(buildah --root "$PWD/$build/storage" --runroot "$PWD/$build/run" --storage-driver vfs)
bah() { "${buildah_in_tree[@]}" "$@"; }
container=
cleanup() { if [ -n "$container" ]; then bah rm "$container" >/dev/null 2>&1 || true; fi; }
trap cleanup EXIT

step "static binaries for amd64 and arm64"
cmake -S . -B "$build/amd64" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENVFILL_STATIC=ON -DENVFILL_TESTS=OFF \
    -DENVFILL_WERROR=ON >/dev/null || fail "configuring the amd64 build"
cmake -S . -B "$build/arm64" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
    -DENVFILL_STATIC=ON -DENVFILL_TESTS=OFF -DENVFILL_WERROR=ON >/dev/null || fail "configuring the arm64 build"
cmake --build "$build/amd64" -j "$JOBS" --target envfill >/dev/null || fail "building for amd64"
cmake --build "$build/arm64" -j "$JOBS" --target envfill >/dev/null || fail "building for arm64"
strip -o "$build/context/amd64/envfill" "$build/amd64/envfill"
aarch64-linux-gnu-strip -o "$build/context/arm64/envfill" "$build/arm64/envfill"

tag=localhost/envfill:$VERSION
step "images and the manifest list $tag"
for arch in amd64 arm64; do
    bah build --quiet --platform "linux/$arch" -f Containerfile --build-arg ENVFILL_BINARY="$arch/envfill" \
        -t "$tag-$arch" "$build/context" >/dev/null || fail "building the $arch image"
    [ "$(bah inspect --type image --format '{{.OCIv1.Architecture}}' "$tag-$arch")" = "$arch" ] ||
        fail "the $arch image names another architecture"
    [ "$(bah inspect --type image --format '{{.OCIv1.Config.Entrypoint}}' "$tag-$arch")" = "[/usr/local/bin/envfill]" ] ||
        fail "the $arch image's entrypoint is not the tool"
done
bah manifest create "$tag" >/dev/null
for arch in amd64 arm64; do
    bah manifest add "$tag" "$tag-$arch" >/dev/null || fail "adding the $arch image to $tag"
done
architectures=$(bah manifest inspect "$tag" |
    python3 -c 'import json, sys; print(" ".join(sorted(m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"])))')
[ "$architectures" = "amd64 arm64" ] || fail "the manifest list holds '$architectures'"

step "run the amd64 image on a template copied in"
container=$(bah from "$tag-amd64")
printf 'Host={%%ENVFILL_CI_HOST%%}\nMissing: {%%ENVFILL_CI_UNSET%%}\n' >"$build/app.tmpl"
bah copy "$container" "$build/app.tmpl" /app.tmpl >/dev/null
status=0
output=$(bah run --isolation chroot --env ENVFILL_CI_HOST=db.internal "$container" -- \
    /usr/local/bin/envfill /app.tmpl 2>"$build/stderr") || status=$?
[ "$status" -eq 0 ] || fail "envfill in the image exited $status: $(cat "$build/stderr")"
[ "$output" = $'Host=db.internal\nMissing: [%ENVFILL_CI_UNSET%]' ] || fail "envfill in the image wrote '$output'"
grep -qx "envfill $VERSION - fills a template from the environment" "$build/stderr" ||
    fail "no banner from envfill in the image: $(cat "$build/stderr")"
status=0
bah run --isolation chroot "$container" -- /usr/local/bin/envfill /no-such.tmpl >/dev/null 2>"$build/stderr" || status=$?
[ "$status" -eq 255 ] || fail "a missing template in the image gave status $status, not 255"
grep -qx "Couldn't open /no-such.tmpl (read mode): No such file or directory" "$build/stderr" ||
    fail "in the image: $(cat "$build/stderr")"
bah rm "$container" >/dev/null
container=

step "export the OCI archive"
archive=$build/envfill-$VERSION.oci.tar
bah manifest push --quiet --all "$tag" "oci-archive:$archive:envfill:$VERSION" >/dev/null || fail "exporting $archive"
# Each image is one layer holding the binary and its directories, nothing else.
layout=$build/layout
mkdir -p "$layout"
tar -xf "$archive" -C "$layout"
python3 - "$layout" <<'PY' || fail "the OCI archive is not as expected"
import json, os, sys, tarfile
layout = sys.argv[1]
def blob(digest):
    return os.path.join(layout, "blobs", *digest.split(":"))
index = json.load(open(os.path.join(layout, "index.json")))
(listed,) = index["manifests"]
image_index = json.load(open(blob(listed["digest"])))
seen = []
for entry in image_index["manifests"]:
    manifest = json.load(open(blob(entry["digest"])))
    (layer,) = manifest["layers"]
    with tarfile.open(blob(layer["digest"])) as tar:
        files = sorted(m.name.lstrip("./") for m in tar.getmembers() if not m.isdir())
    if files != ["usr/local/bin/envfill"]:
        sys.exit(f"{entry['platform']['architecture']} layer holds {files}")
    seen.append(entry["platform"]["architecture"])
    print(f"{seen[-1]} image: layer {layer['size']} bytes compressed")
if sorted(seen) != ["amd64", "arm64"]:
    sys.exit(f"the archive's list holds {seen}")
PY
for arch in amd64 arm64; do
    echo "$arch binary in the image: $(stat -c %s "$build/context/$arch/envfill") bytes"
done
echo "image checks passed: $archive ($(stat -c %s "$archive") bytes)"
