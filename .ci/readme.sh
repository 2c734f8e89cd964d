#!/usr/bin/env bash
# The README against the tool: its two set-up commands, run as written in
# fresh copies of the tree (the first without GoogleTest, and once with it to
# see that it builds the tool alone), its Usage
# example, its placeholder-rules, settings, options, strict lines and envsubst tables,
# the transcripts of its defaults, keeping and listing sections,
# its fault lines and reasons, its recipes
# (the entrypoint also as an unprivileged user), and the settings and the
# SYNOPSIS of the manual page against the tool.
source "$(dirname "$0")/common.sh" readme

# The test command runs the fault table, whose rows mount file systems
# (btrfs-progs) and run as another user (util-linux's setpriv), and the
# command-line table, whose rows set ACLs (acl).
need cmake make g++ libgtest-dev python3 git gettext-base groff-base util-linux btrfs-progs acl attr

# Open to the unprivileged user that the tables run the built tool as.
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
python3 tests/readme/readme_check.py --source . --scratch "$scratch" || fail "the README and the tool disagree"
