#!/usr/bin/env bash
# The README against the tool: its two set-up commands, run as written in
# fresh copies of the tree (the first without GoogleTest), its Usage
# example, its placeholder-rules, settings, strict lines and envsubst tables,
# its fault lines and reasons, its recipes
# (the entrypoint also as an unprivileged user), and the settings and the
# SYNOPSIS of the manual page against the tool.
source "$(dirname "$0")/common.sh" readme

need cmake make g++ libgtest-dev python3 git gettext-base groff-base util-linux

# Open to the unprivileged user that the tables run the built tool as.
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
python3 tests/readme/readme_check.py --source . --scratch "$scratch" || fail "the README and the tool disagree"
