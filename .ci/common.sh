# Sourced by every check script: starts from the repository root, installs
# packages once per machine, and gives the checks one way to report.
#   source "$(dirname "$0")/common.sh" <check name>
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

CHECK_NAME=${1:-check}
export DEBIAN_FRONTEND=noninteractive
# The project's version, set once in CMakeLists.txt.
VERSION=$(sed -n 's/^project(envfill VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || { echo "$CHECK_NAME: no project version in CMakeLists.txt" >&2; exit 1; }
JOBS=$(nproc)

step() { echo "--- $CHECK_NAME: $*"; }
fail() {
    echo "$CHECK_NAME check FAILED: $*" >&2
    exit 1
}

# Installs the Debian packages named, skipping those already installed, so
# that scripts run one after another ask apt only for what is new. The
# package lists are fetched once per run (.ci/run does it; a script run on
# its own fetches them when a package is missing).
need() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ -z "${ENVFILL_CI_APT_UPDATED:-}" ]; then
        apt-get update -qq -o DPkg::Lock::Timeout=300 >/dev/null
        export ENVFILL_CI_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null ||
        fail "apt-get install ${missing[*]}"
}

trap 'echo "$CHECK_NAME check FAILED at: $BASH_COMMAND" >&2' ERR
