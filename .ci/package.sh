#!/usr/bin/env bash
# The install tree, the man page and the Debian package: builds the tool,
# installs it into a scratch prefix, renders and lints the man page, makes
# the .deb with cpack, lints it with lintian, installs it with dpkg, runs
# envfill from PATH on the shipped example and removes the package again.
source "$(dirname "$0")/common.sh" package

need cmake g++ make dpkg-dev man-db groff-base mandoc lintian gzip

build=build-pkg
scratch=$(mktemp -d)
package_installed=0
cleanup() {
    if [ "$package_installed" = 1 ]; then dpkg -r envfill >/dev/null 2>&1 || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

step "build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DENVFILL_TESTS=OFF -DENVFILL_WERROR=ON >/dev/null
cmake --build "$build" -j "$JOBS" >/dev/null


step "install into a prefix"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort)
expected=$'./bin/envfill\n./share/doc/envfill/changelog.gz\n./share/doc/envfill/copyright\n./share/man/man1/envfill.1.gz'
[ "$installed" = "$expected" ] || fail "installed files are"$'\n'"$installed"$'\n'"expected"$'\n'"$expected"
[ -x "$prefix/bin/envfill" ] || fail "bin/envfill is not executable"
gzip -dc "$prefix/share/man/man1/envfill.1.gz" | cmp -s man/envfill.1 - ||
    fail "the installed man page differs from man/envfill.1"
cmp -s LICENSE "$prefix/share/doc/envfill/copyright" || fail "the installed copyright file is not LICENSE"
changelog_top=$(gzip -dc "$prefix/share/doc/envfill/changelog.gz" | head -n 1)
[[ "$changelog_top" == "envfill ($VERSION) "* ]] ||
    fail "the change log's latest entry is '$changelog_top', the project is $VERSION"

# A template with a known expansion, and the shipped example, whose
# expansion must be the same from every copy of the binary.
cat > "$scratch/known.tmpl" <<'EOF'
Host={%ENVFILL_CI_HOST%}:{%ENVFILL_CI_PORT%}
Missing: {%ENVFILL_CI_UNSET%}
50% off {x}
EOF
known_expected=$'Host=db.internal:5432\nMissing: [%ENVFILL_CI_UNSET%]\n50% off {x}'
example=examples/greeting.tmpl
[ -f "$example" ] || fail "$example is missing"

# Runs the envfill at $1 on template $2 in a fixed environment and prints
# its standard output; fails unless it exits 0 and its banner is right.
run_envfill() {
    local stderr_file="$scratch/stderr" output
    output=$(env -i PATH="$PATH" HOME=/root USER=ci SHELL=/bin/sh PWD=/ \
             ENVFILL_CI_HOST=db.internal ENVFILL_CI_PORT=5432 "$1" "$2" 2>"$stderr_file") \
        || fail "$1 $2 exited $?"
    [ "$(head -n 1 "$stderr_file")" = "envfill $VERSION - fills a template from the environment" ] \
        || fail "$1 printed the banner"$'\n'"$(cat "$stderr_file")"
    printf '%s' "$output"
}

step "run the installed binary"
[ "$(run_envfill "$prefix/bin/envfill" "$scratch/known.tmpl")" = "$known_expected" ] \
    || fail "the installed binary expanded the known template wrongly"
example_expected=$(run_envfill "$build/envfill" "$example")
[ -n "$example_expected" ] || fail "the build tree's envfill gave no output for $example"

step "man page: render and lint"
rendered="$scratch/man.txt"
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$prefix/share/man/man1/envfill.1.gz" >"$rendered" 2>"$scratch/man.err" \
    || fail "man -l failed: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man -l warned:"$'\n'"$(cat "$scratch/man.err")"
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT LIMITS EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" "$rendered" || fail "the rendered man page has no $section section"
done
grep -q 'envsubst(1)' "$rendered" || fail "the man page does not refer to envsubst(1)"
grep -q "^\.TH ENVFILL 1 [0-9-]* \"envfill $VERSION\"" man/envfill.1 \
    || fail "the man page's .TH line does not name envfill $VERSION"
groff_warnings=$(groff -t -man -ww -z man/envfill.1 2>&1) || fail "groff failed: $groff_warnings"
[ -z "$groff_warnings" ] || fail "groff warned:"$'\n'"$groff_warnings"
mandoc -T lint -W style man/envfill.1 || fail "mandoc lint found the problems above"

step "Debian package"
rm -f "$build"/envfill_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/envfill_${VERSION}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = envfill ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$VERSION" ] || fail "Version is '$(field Version)', the project is $VERSION"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>@]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[[ "$(field Depends)" =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends '$(field Depends)' names no libc6 version"
[ -n "$(field Description)" ] || fail "no Description"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
[ "$contents" = "$(sed 's|^\./|./usr/|' <<<"$installed")" ] \
    || fail "the package holds"$'\n'"$contents"
dpkg-deb -I "$deb"

step "lintian"
# Run as root, lintian says so on standard error; that is no finding.
lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) || fail "lintian found the problems above in $deb"

step "dpkg -i, run from PATH, dpkg -r"
dpkg -i "$deb" >/dev/null
package_installed=1
[ "$(command -v envfill)" = /usr/bin/envfill ] || fail "envfill on PATH is '$(command -v envfill || true)'"
[ "$(run_envfill envfill "$example")" = "$example_expected" ] \
    || fail "the packaged envfill expanded $example differently from the build tree's"
[ "$(run_envfill envfill "$scratch/known.tmpl")" = "$known_expected" ] \
    || fail "the packaged envfill expanded the known template wrongly"
[ "$(man -w envfill)" = /usr/share/man/man1/envfill.1.gz ] || fail "man -w envfill finds '$(man -w envfill 2>&1)'"
dpkg -r envfill >/dev/null
package_installed=0
[ ! -e /usr/bin/envfill ] || fail "/usr/bin/envfill is still there after dpkg -r"
if dpkg-query -W -f='${Status}' envfill 2>/dev/null | grep -q 'ok installed'; then
    fail "dpkg still lists envfill as installed"
fi

echo "package checks passed: $(basename "$deb")"
