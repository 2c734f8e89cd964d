#!/usr/bin/env python3
"""Runs the envfill binary as a user would, once per row of the table below,
with a controlled environment, and checks standard output, standard error,
the exit status and the files left behind.

    cli_test.py --binary build/envfill --version 1.0.0 [--launcher "valgrind -q"]
                [--platform posix|windows] [--pass-env NAME,NAME] [-k PATTERN]

In a row, "{dir}" in an argument or a path stands for the row's scratch
directory; in the expected standard streams it does too, "{exe}" stands for
the executable's full path as the usage line shows it, and "{version}" for
the version.
"""
import argparse
import dataclasses
import os
import shlex
import stat
import subprocess
import sys
import tempfile
import typing

import harness
from harness import (banner, contents, empty, leftover_temporaries, mismatches, run_rows, run_tool, shorten,
                     typed_row)

A259 = "v" * 259
A260 = "v" * 260
LONG_NAME = "N" * 200

# A throwaway identity for the rows that show what another user may do.
USER_ID = 65534
AS_USER = ["setpriv", f"--reuid={USER_ID}", f"--regid={USER_ID}", "--clear-groups"]

USAGE = b"usage: {exe} <File to Patch> [<Patched File>]\n"
STRICT = {"ENVFILL_STRICT": "1"}


def missing(name, reason, at=b"{dir}/t:1"):
    """A strict run's line for a name without a value, whose placeholder
    begins at `at`, the template's path and a line."""
    return at + b": Couldn't fill {%" + name + b"%} (" + reason + b")\n"


def shell_default(name, value, default):
    """What the shell's "${NAME:-default}" gives with `name` set to `value`
    (None: not set)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if value is not None:
        env[name] = value
    return subprocess.run(["sh", "-c", 'printf %s "${' + name + ':-' + default + '}"'], env=env,
                          capture_output=True, check=True).stdout


def gap(at, what):
    """A strict run's line for a gap at `at`: "Couldn't fill " and `what`."""
    return at + b": Couldn't fill " + what + b"\n"


# A template with 105 distinct names that are not set, each twice, and the
# report it gives: the first 100 names, then the count of the others.
MANY_NAMES = b"".join(b"{%%M%d%%}" % i for i in range(105)) * 2 + b"\n"
MANY_NAMES_REPORT = (b"".join(missing(b"M%d" % i, b"not set") for i in range(100))
                     + b"{dir}/t: Couldn't fill 5 more names\n")

# A value as long as Linux lets a one-letter name have: its entry "V=...",
# with its NUL, is the longest environment string, 128 KiB.
LINUX_LONGEST_VALUE = 128 * 1024 - 3

# The log format of an nginx entrypoint, 2,790 bytes over several lines.
# The fixtures lie beside the harness (this script may run from a copy).
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(harness.__file__)), "fixtures")
with open(os.path.join(FIXTURES, "nginx_log_format.txt"), "rb") as fixture:
    NGINX_LOG_FORMAT = fixture.read()
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(harness.__file__))), "examples")
with open(os.path.join(EXAMPLES, "app.conf.tmpl"), "rb") as example:
    EXAMPLE_APP_CONF = example.read()
with open(os.path.join(EXAMPLES, "greeting.tmpl"), "rb") as example:
    EXAMPLE_GREETING = example.read()
NGINX_TEMPLATE = b"http {\n    log_format {%LOG_FORMAT%};\n    access_log /dev/stdout main;\n}\n"


# Text that is not meant for envfill: a Jinja page with two names of its
# own, a Python format string and a strftime pattern in braces.
JINJA_TEMPLATE = (b"<title>{% if title %}{{ title }}{% endif %}</title>\n"
                  b"{% set x = 1 %}<h1>{%SITE_NAME%}</h1>\n<a href=\"{%SITE_URL%}\">{%s}</a>\n"
                  b"{# {%comment%} #} \"{%Y-%m-%d}\" 50% {%}\n{%- raw -%}{% endraw %}\n")
# Every kind of text a template can hold that gets no value: malformed and
# unfinished placeholders, openers and closers cut by 2047-byte pieces, NUL
# bytes, CR LF line ends, and a placeholder left open at the end.
KEEP_IDENTITY_TEMPLATE = (JINJA_TEMPLATE + b"{%Z%} {%A}{%%}{%A%x}{%A%B%}{%A{%}\r\n" + b"a" * 2046 + b"{%Z%}\n"
                          + b"b" * 2043 + b"{%Z%}TAIL\n" + b"c" * 4093 + b"{%Z%}\n" + b"ab\0{%Z%}\n{%Z\0%}\n"
                          + b"d" * 3000 + b"\0" + b"e" * 3000 + b"{%Z%}\n{%OPEN\n")

# One of each gap that the rules leave, on lines of their own, and the
# output and strict report they give with PORT and A set.
GAPS_TEMPLATE = b"listen {%PORT%;\n{%HOST}\n{%A% }\n{%}\nab\0cd\n{%OPEN"
GAPS_OUTPUT = b"listen ;\n\n \n\nab"
GAPS_REPORT = (gap(b"{dir}/t:1", b'{%PORT% ("%" not followed by "}")')
               + gap(b"{dir}/t:2", b'{%HOST} ("}" inside the name)')
               + gap(b"{dir}/t:3", b'{%A% ("%" not followed by "}")')
               + gap(b"{dir}/t:4", b"{%} (no name)")
               + gap(b"{dir}/t:5", b"past a NUL byte (the rest of its 2047-byte piece is dropped)")
               + gap(b"{dir}/t:6", b"{%OPEN (still open at the end of the input)"))

# 60 lines, each with a name seen before, a distinct name not set and a
# gap: the first 100 entries are Q, then the names and gaps of the lines in
# turn up to the name of line 50; its gap and the 10 names and 10 gaps of
# the lines after it are counted.
MIXED_TEMPLATE = b"".join(b"{%%Q%%}{%%P%d%%} {%%G%d%%;\n" % (i, i) for i in range(60))
MIXED_REPORT = (missing(b"Q", b"not set")
                + b"".join(missing(b"P%d" % i, b"not set", at=b"{dir}/t:%d" % (i + 1))
                           + gap(b"{dir}/t:%d" % (i + 1), b'{%%G%d%% ("%%" not followed by "}")' % i)
                           for i in range(49))
                + missing(b"P49", b"not set", at=b"{dir}/t:50")
                + b"{dir}/t: Couldn't fill 10 more names and 11 more gaps\n")
# A template path of 4,000 bytes and more, relative to the row's directory.
DEEP_TEMPLATE = "/".join(["p" * 250] * 16) + "/t"
# A folder path of about 300 characters, relative to the row's directory.
LONG_PATH = "/".join(["p" * 100, "q" * 100, "r" * 100])
# A directory 600 entries deep, relative to the row's directory, and a
# link from it back up to the row's "t".
DEEP_DIRECTORY = "/".join(["d"] * 600)
LINK_UP_TO_T = "../" * 600 + "t"


# The system's reasons, which end every message about a file that could
# not be opened, read, written or replaced.
NO_SUCH_FILE = b"No such file or directory"
DENIED = b"Permission denied"
IS_DIRECTORY = b"Is a directory"
BAD_DESCRIPTOR = b"Bad file descriptor"
NO_SPACE = b"No space left on device"


def read_mode(path, reason):
    return b"Couldn't open " + path.encode() + b" (read mode): " + reason + b"\n"


def write_mode(path, reason):
    return b"Couldn't open " + path.encode() + b" (write mode): " + reason + b"\n"


def boolean_fault(setting, shown):
    return (b"Couldn't use " + setting.encode() + b' value "' + shown
            + b'" (on is 1, true, yes or on; off is 0, false, no, off or empty)\n')


def value_max_fault(shown):
    return b'Couldn\'t use ENVFILL_VALUE_MAX value "' + shown + b'" (not a decimal number from 0 to 131072)\n'


Platform = typing.Literal["posix", "windows"]


# A row of the table. In it, paths are relative to the row's scratch
# directory. Expectations are the bytes the tool writes: on Windows its
# streams are in text mode, each "\n" written reaches the file as CR LF, and
# that is applied to every expectation; CR LF in a template reads as "\n"
# there. A key that is not a field here, or a value of another type, makes
# the table refuse to run.
@typed_row
class Case:
    name: str
    args: list[str]
    # Laid out before the run.
    files: dict[str, bytes] = empty()
    env: dict[str, str] = empty()
    # What the run gives: standard output, standard error after the
    # banner, the exit status, and the files afterwards (None: must not
    # exist).
    stdout: bytes = b""
    stderr: bytes = b""
    status: int = 0
    after: dict[str, typing.Optional[bytes]] = empty()
    # Made before the run: symbolic links and hard links (path -> target),
    # FIFOs and character devices (path -> (major, minor)), whose kind is
    # checked after it.
    links: dict[str, str] = empty()
    hard_links: dict[str, str] = empty()
    fifos: list[str] = empty(list)
    char_devices: dict[str, tuple[int, int]] = empty()
    # Links that must still be links afterwards.
    still_links: list[str] = empty(list)
    # Set before the run and checked after it: permission bits, extended
    # attributes; owners (uid, gid) in rows that need root.
    modes: dict[str, int] = empty()
    xattrs: dict[str, dict[str, bytes]] = empty()
    owners: dict[str, tuple[int, int]] = empty()
    # Standard output redirected to a file of the scratch directory, or a
    # pair (path, "append") for >>, or (path, "readwrite") for <>;
    # standard streams closed at the start.
    stdout_to: typing.Union[None, str, tuple[str, typing.Literal["write", "append", "readwrite"]]] = None
    close_stdin: bool = False
    close_stdout: bool = False
    # Standard input from a file of the scratch directory, or a pair
    # (path, "write") for a descriptor open only for writing.
    stdin_from: typing.Union[None, str, tuple[str, typing.Literal["read", "write"]]] = None
    # False when the run writes no banner (a quiet run).
    banner: bool = True
    # Instead of all of standard output: pieces that it must hold, in order;
    # the first one starts it.
    stdout_holds: typing.Optional[list[bytes]] = None
    # Standard error sent to a file of the scratch directory, with >> or
    # <>: then nothing reaches the captured stream, the banner included.
    stderr_to: typing.Optional[tuple[str, typing.Literal["append", "readwrite"]]] = None
    # Rows that need root are skipped otherwise. as_user runs the tool as
    # the throwaway user USER_ID, whose scratch directory it is unless
    # dir_mode says otherwise (then the directory stays root's, with that
    # mode); user_links are links that user owns.
    root: bool = False
    as_user: bool = False
    dir_mode: typing.Optional[int] = None
    user_links: dict[str, str] = empty()
    # Supplementary groups of that user (none by default).
    user_groups: list[int] = empty(list)
    # Owners expected afterwards where they differ from `owners`.
    owners_after: dict[str, tuple[int, int]] = empty()
    # ACL entries (setfacl -m) and default ACL entries (setfacl -d -m, for
    # directories; "." is the scratch directory) set once the files are laid
    # out, and the ACLs that files must have afterwards, as `getfacl -cpEn`
    # gives them, one entry after another with commas.
    file_acls: dict[str, str] = empty()
    default_acls: dict[str, str] = empty()
    acls: dict[str, str] = empty()
    timeout: int = 120
    # Empty directories made before the run, and every path below a
    # directory afterwards (sorted), where nothing else may be.
    dirs: list[str] = empty(list)
    tree: dict[str, list[str]] = empty()
    platforms: list[Platform] = dataclasses.field(default_factory=lambda: ["posix", "windows"])
    # The row's keys as they differ on that platform.
    posix: dict[str, typing.Any] = empty()
    windows: dict[str, typing.Any] = empty()

CASES = [
    # Arguments and usage.
    Case(name="no_arguments_gives_usage", args=[], stderr=USAGE, status=255),
    Case(name="three_arguments_give_usage_and_open_nothing",
         args=["{dir}/t", "{dir}/out", "extra"], files={"t": b"x"},
         stderr=USAGE, status=255, after={"out": None}),

    # Where the text goes.
    Case(name="one_argument_writes_standard_output_and_nothing_after",
         args=["{dir}/t"], files={"t": b"Host={%A%}\nlast line"}, env={"A": "alpha"},
         stdout=b"Host=alpha\nlast line"),
    Case(name="two_arguments_write_the_file_and_one_line_end",
         args=["{dir}/t", "{dir}/out"], files={"t": b"Host={%A%}\n"}, env={"A": "alpha"},
         stdout=b"\n", after={"out": b"Host=alpha\n"}),
    Case(name="existing_output_is_truncated",
         args=["{dir}/t", "{dir}/out"], files={"t": b"new\n", "out": b"old content, longer\n"},
         stdout=b"\n", after={"out": b"new\n"}),
    Case(name="empty_template_gives_empty_output",
         args=["{dir}/t", "{dir}/out"], files={"t": b""}, stdout=b"\n", after={"out": b""}),
    Case(name="empty_template_to_standard_output_writes_nothing",
         args=["{dir}/t"], files={"t": b""}),

    # Files that cannot be opened.
    Case(name="output_not_openable_is_reported_before_the_template_is_opened",
         args=["{dir}/missing-template", "{dir}/no/such/dir/out"],
         stderr=write_mode("{dir}/no/such/dir/out", NO_SUCH_FILE), status=255),
    Case(name="output_that_is_a_directory_is_not_openable",
         args=["{dir}/t", "{dir}/sub"], files={"t": b"x", "sub/keep": b""},
         stderr=write_mode("{dir}/sub", IS_DIRECTORY), status=255),
    Case(name="missing_template_leaves_the_output_created_and_empty",
         args=["{dir}/missing", "{dir}/out"],
         stderr=read_mode("{dir}/missing", NO_SUCH_FILE), status=255, after={"out": b""}),
    Case(name="missing_template_to_standard_output",
         args=["{dir}/missing"], stderr=read_mode("{dir}/missing", NO_SUCH_FILE), status=255),
    # The output made under the template's own name is no template: the
    # name led nowhere, and the run says so.
    Case(name="missing_template_patched_in_place_is_missing",
         args=["{dir}/missing", "{dir}/missing"],
         stderr=read_mode("{dir}/missing", NO_SUCH_FILE), status=255, after={"missing": b""}),
    # Windows refuses to open a directory as a file, and says only that.
    Case(name="template_that_is_a_directory_is_not_openable",
         args=["{dir}/sub"], files={"sub/keep": b""},
         stderr=read_mode("{dir}/sub", IS_DIRECTORY), status=255,
         windows=dict(stderr=read_mode("{dir}/sub", DENIED))),

    # Failures while writing.
    Case(name="full_device_is_a_write_failure", platforms=["posix"],
         args=["{dir}/t", "/dev/full"], files={"t": b"some text\n"},
         stderr=b"Couldn't write /dev/full: " + NO_SPACE + b"\n", status=255),
    Case(name="closed_standard_output_is_a_write_failure",
         args=["{dir}/t"], files={"t": b"text\n"}, close_stdout=True,
         stderr=b"Couldn't write standard output: " + BAD_DESCRIPTOR + b"\n", status=255),
    Case(name="closed_standard_output_loses_the_final_line_end",
         args=["{dir}/t", "{dir}/out"], files={"t": b"text\n"}, close_stdout=True,
         stderr=b"Couldn't write standard output: " + BAD_DESCRIPTOR + b"\n", status=255, after={"out": b"text\n"}),

    # Placeholders and values.
    Case(name="placeholder_rules_through_the_whole_tool",
         args=["{dir}/t"],
         files={"t": b"{%Z%}|50% off {x} {y%|}{%A%}}|{%A%}%}|{{%A%}|%{%A%}|{%A%}{%C%}|"
                     b"{%A%x}|{%A%B%}|{%A}rest{%Z%}|{%A{%}|{%D%}|{%%}|{%B%}\n"},
         env={"A": "alpha", "B": "", "C": "gamma", "D": "{%A%}"},
         stdout=b"[%Z%]|50% off {x} {y%|}alpha}|alpha%}|{alpha|%alpha|alphagamma|"
                b"x|B|rest[%Z%]|alpha|{%A%}|[%%]|[%B%]\n"),
    Case(name="value_of_259_characters_is_used_and_260_gives_the_marker",
         args=["{dir}/t"], files={"t": b"{%L259%}\n{%L260%}\n"},
         env={"L259": A259, "L260": A260},
         stdout=A259.encode() + b"\n[%L260%]\n"),
    Case(name="name_with_equals_sign_never_matches", args=["{dir}/t"],
         files={"t": b"{%A=B%}\n"}, env={"A": "B=x"}, stdout=b"[%A=B%]\n"),
    Case(name="name_longer_than_127_characters_is_not_looked_up", args=["{dir}/t"],
         files={"t": b"{%" + LONG_NAME.encode() + b"%}\n"},
         env={LONG_NAME[:127]: "wrong", LONG_NAME: "also wrong"},
         stdout=b"[%" + LONG_NAME[:127].encode() + b"...%]\n"),
    Case(name="line_of_long_values_is_written_whole", args=["{dir}/t"],
         files={"t": b"{%L259%}" * 100 + b"\n"}, env={"L259": A259},
         stdout=A259.encode() * 100 + b"\n"),
    Case(name="placeholder_across_lines_is_looked_up_with_the_line_end",
         args=["{dir}/t"], files={"t": b"x{%A\nB%}y\n{%A\n}\n{%C%}\n"},
         env={"C": "gamma"}, stdout=b"x[%A\nB%]y\n\ngamma\n"),
    Case(name="nul_byte_ends_its_line", args=["{dir}/t"],
         files={"t": b"ab\0cd\n{%A%}\n"}, env={"A": "alpha"}, stdout=b"abalpha\n"),
    Case(name="opener_split_by_a_chunk_boundary_is_text", args=["{dir}/t"],
         files={"t": b"a" * 2046 + b"{%A%}\n{%A%}\n"}, env={"A": "alpha"},
         stdout=b"a" * 2046 + b"{%A%}\nalpha\n"),
    Case(name="closer_split_by_a_chunk_boundary_abandons_the_name", args=["{dir}/t"],
         files={"t": b"a" * 2043 + b"{%A%}\n{%A%}\n"}, env={"A": "alpha"},
         stdout=b"a" * 2043 + b"\nalpha\n"),
    Case(name="unfinished_placeholder_at_end_of_input_is_dropped", args=["{dir}/t"],
         files={"t": b"keep{%A"}, env={"A": "alpha"}, stdout=b"keep"),
    Case(name="brace_at_end_of_input_is_copied", args=["{dir}/t"],
         files={"t": b"end{"}, stdout=b"end{"),
    Case(name="variable_names_match_without_regard_to_case_on_windows", args=["{dir}/t"],
         files={"t": b"{%Mixed%}|{%MIXED%}|{%mixed%}\n"}, env={"Mixed": "v"},
         stdout=b"v|[%MIXED%]|[%mixed%]\n", windows=dict(stdout=b"v|v|v\n")),
    # The allow-list matches names as the environment does.
    Case(name="allow_list_matches_names_as_the_environment_does", args=["{dir}/t"],
         files={"t": b"{%Mixed%}|{%mixed%}|{%APP_x%}\n"}, env={"Mixed": "v", "APP_x": "p", "ENVFILL_ALLOW": "Mixed app_*"},
         stdout=b"v|[%mixed%]|[%APP_x%]\n", windows=dict(stdout=b"v|v|p\n")),
    # Text mode writes a value's line feed as CR LF, and its CR LF as it is,
    # not as CR CR LF; a lone CR stays.
    Case(name="line_ends_in_a_value_are_written_as_text", args=["{dir}/t"],
         files={"t": b"{%V%}\n"}, env={"V": "one\ntwo\r\nthree\rfour"},
         stdout=b"one\ntwo\r\nthree\rfour\n", windows=dict(stdout=b"one\ntwo\nthree\rfour\n")),
    # Lines of CR LF across the read blocks, a lone CR, and a name that
    # holds a line end.
    Case(name="crlf_template_keeps_its_crlf_line_ends", args=["{dir}/t"],
         files={"t": b"Host={%A%}\r\nlone\rcr {%A\r\nB%}\r\n" + b"x{%A%}\r\n" * 30000},
         env={"A": "alpha"},
         stdout=b"Host=alpha\r\nlone\rcr [%A\r\nB%]\r\n" + b"xalpha\r\n" * 30000,
         windows=dict(stdout=b"Host=alpha\nlone\rcr [%A\nB%]\n" + b"xalpha\n" * 30000)),
    Case(name="ctrl_z_ends_the_template_on_windows", args=["{dir}/t", "{dir}/out"],
         files={"t": b"ab\x1acd\n{%A%}\n"}, env={"A": "alpha"},
         stdout=b"\n", after={"out": b"ab\x1acd\nalpha\n"},
         windows=dict(after={"out": b"ab"})),
    # What text mode drops after a Ctrl-Z is a gap; a Ctrl-Z that ends the
    # file drops nothing.
    Case(name="ctrl_z_with_text_after_it_fails_a_strict_run_on_windows", args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}\nab\x1acd\n{%A%}\n"}, env={**STRICT, "A": "alpha"},
         stdout=b"\n", after={"out": b"alpha\nab\x1acd\nalpha\n"},
         windows=dict(stdout=b"", status=255, after={"out": None},
                      stderr=gap(b"{dir}/t:2", b"past a Ctrl-Z (text mode drops the rest of the template)"))),
    Case(name="ctrl_z_that_ends_the_template_passes_a_strict_run", args=["{dir}/t"],
         files={"t": b"{%A%}\r\n\x1a"}, env={**STRICT, "A": "alpha"},
         stdout=b"alpha\r\n\x1a", windows=dict(stdout=b"alpha\n")),
    Case(name="template_far_larger_than_a_block", args=["{dir}/t"],
         files={"t": b"line {%A%} of text\n" * 100000}, env={"A": "alpha"},
         stdout=b"line alpha of text\n" * 100000),

    # Template and output naming the same file.
    Case(name="same_path_is_patched_in_place", args=["{dir}/t", "{dir}/t"],
         files={"t": b"Host={%A%}\n"}, env={"A": "alpha"}, modes={"t": 0o640},
         stdout=b"\n", after={"t": b"Host=alpha\n"},
         # No permission bits there: the replacement takes its directory's.
         windows=dict(modes={})),
    Case(name="symbolic_link_to_the_template_stays_a_link",
         args=["{dir}/t", "{dir}/link"], files={"t": b"{%A%}\n"}, links={"link": "t"},
         env={"A": "alpha"}, stdout=b"\n", after={"t": b"alpha\n", "link": b"alpha\n"},
         still_links=["link"]),
    # Strict mode: every reason a placeholder is missing, each distinct name
    # once in order of first appearance, names escaped, values never shown.
    Case(name="strict_reports_every_missing_name_once_and_fails",
         args=["{dir}/t"],
         files={"t": b"{%A%} {%Z%} {%B%} {%L260%} {%" + LONG_NAME.encode() + b"%} {%A=B%} {%%} {%Z%}\n"
                     b"{%Q\nR\x1b[2J%} {%B%}\n"},
         env={**STRICT, "A": "alpha", "B": "", "L260": A260},
         stderr=missing(b"Z", b"not set") + missing(b"B", b"empty")
                + missing(b"L260", b"value of 260 bytes, at most 259")
                + missing(LONG_NAME[:127].encode() + b"...", b"name of 200 bytes, at most 127")
                + missing(b"A=B", b'name holds "="') + missing(b"", b"empty name")
                + missing(b"Q\\nR\\x1b[2J", b"not set", at=b"{dir}/t:2"),
         status=255),
    Case(name="strict_run_with_every_value_set_is_todays_run",
         args=["{dir}/t", "{dir}/out"], files={"t": b"Host={%A%}\n{%L259%}\n"},
         env={**STRICT, "A": "alpha", "L259": A259},
         stdout=b"\n", after={"out": b"Host=alpha\n" + A259.encode() + b"\n"}),
    Case(name="strict_zero_or_empty_is_off",
         args=["{dir}/t"], files={"t": b"{%Z%}\n"}, env={"ENVFILL_STRICT": "0"},
         stdout=b"[%Z%]\n"),
    Case(name="strict_empty_is_off",
         args=["{dir}/t"], files={"t": b"{%Z%}\n"}, env={"ENVFILL_STRICT": ""}, stdout=b"[%Z%]\n"),
    Case(name="strict_lists_the_first_100_names_and_counts_the_others",
         args=["{dir}/t"], files={"t": MANY_NAMES}, env=STRICT, stderr=MANY_NAMES_REPORT, status=255),
    # Strict mode holds standard output in a temporary file that no one else
    # can open, and hands it on only once the run has succeeded.
    Case(name="strict_failure_writes_nothing_to_standard_output",
         args=["{dir}/t"], files={"t": b"{%A%}\n" * 50000 + b"{%Z%}"}, env={**STRICT, "A": "alpha"},
         stderr=missing(b"Z", b"not set", at=b"{dir}/t:50001"), status=255),
    Case(name="strict_success_writes_standard_output_exactly_and_nothing_after",
         args=["{dir}/t"], files={"t": b"{%A%}\n" * 50000 + b"last {%A%}"}, env={**STRICT, "A": "alpha"},
         stdout=b"alpha\n" * 50000 + b"last alpha"),
    Case(name="strict_success_appends_to_what_a_file_as_standard_output_held", platforms=["posix"],
         args=["{dir}/t"], files={"t": b"{%A%}\n" * 50000, "out": b"earlier\n"}, env={**STRICT, "A": "alpha"},
         stdout_to=("out", "append"), after={"out": b"earlier\n" + b"alpha\n" * 50000}),
    Case(name="strict_success_writes_a_file_as_standard_output_from_its_offset", platforms=["posix"],
         args=["{dir}/t"], files={"t": b"{%A%}\n" * 50000}, env={**STRICT, "A": "alpha"},
         stdout_to="out", after={"out": b"alpha\n" * 50000}),
    Case(name="strict_failure_adds_nothing_to_a_file_as_standard_output", platforms=["posix"],
         args=["{dir}/t"], files={"t": b"{%A%}{%Z%}\n", "out": b"earlier\n"}, env={**STRICT, "A": "alpha"},
         stdout_to=("out", "append"), stderr=missing(b"Z", b"not set"), status=255, after={"out": b"earlier\n"}),
    # The temporary file goes where TMPDIR says, else to /tmp, and leaves
    # no name behind in either.
    Case(name="strict_standard_output_held_where_the_temporary_directory_setting_says", platforms=["posix"],
         args=["{dir}/t"], files={"t": b"{%A%}\n", "spool/keep": b""},
         env={**STRICT, "A": "alpha", "TMPDIR": "{dir}/spool"}, stdout=b"alpha\n", after={"spool/keep": b""}),
    # Strict mode and a named output: nothing is installed unless the run
    # succeeds; the checks of every row also find no temporary file left.
    Case(name="strict_failure_leaves_an_existing_output_as_it_was",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}{%Z%}\n", "out": b"old"},
         env={**STRICT, "A": "alpha"}, modes={"out": 0o640},
         stderr=missing(b"Z", b"not set"), status=255, after={"out": b"old"}, windows=dict(modes={})),
    Case(name="strict_failure_creates_no_output",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%Z%}\n"}, env=STRICT,
         stderr=missing(b"Z", b"not set"), status=255, after={"out": None}),
    Case(name="strict_success_replaces_the_output_keeping_its_mode",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n", "out": b"old content, longer\n"},
         env={**STRICT, "A": "alpha"}, modes={"out": 0o640},
         stdout=b"\n", after={"out": b"alpha\n"}, windows=dict(modes={})),
    Case(name="strict_success_creates_the_output",
         args=["{dir}/t", "{dir}/sub/out"], files={"t": b"{%A%}\n", "sub/keep": b""},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"sub/out": b"alpha\n"}),
    Case(name="strict_output_through_a_symbolic_link_keeps_the_link",
         args=["{dir}/t", "{dir}/link"], files={"t": b"{%A%}\n", "out": b"old\n"}, links={"link": "out"},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"out": b"alpha\n"}, still_links=["link"],
         platforms=["posix"]),
    Case(name="strict_success_creates_an_output_named_relative_to_the_working_directory",
         args=["t", "out"], files={"t": b"{%A%}\n"}, env={**STRICT, "A": "alpha"},
         stdout=b"\n", after={"out": b"alpha\n"}),
    # A link that leads nowhere yet: the file is created where it leads, and
    # the link stays; a failing run creates nothing there.
    Case(name="strict_output_through_a_dangling_link_creates_its_target",
         args=["{dir}/t", "{dir}/link"], files={"t": b"{%A%}\n", "sub/keep": b""},
         links={"link": "sub/out"},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"sub/out": b"alpha\n"}, still_links=["link"],
         platforms=["posix"]),
    Case(name="strict_failure_through_a_dangling_link_creates_nothing",
         args=["{dir}/t", "{dir}/sub/chain"], files={"t": b"{%Z%}\n", "sub/keep": b""},
         links={"link": "sub/out", "sub/chain": "../link"},
         env=STRICT, stderr=missing(b"Z", b"not set"), status=255, after={"sub/out": None},
         still_links=["link", "sub/chain"], platforms=["posix"]),
    Case(name="strict_success_through_a_chain_of_dangling_links",
         args=["{dir}/t", "{dir}/sub/chain"], files={"t": b"{%A%}\n", "sub/keep": b""},
         links={"link": "sub/out", "sub/chain": "../link"},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"sub/out": b"alpha\n"},
         still_links=["link", "sub/chain"], platforms=["posix"]),
    Case(name="strict_missing_template_creates_no_output",
         args=["{dir}/missing", "{dir}/out"], env=STRICT,
         stderr=read_mode("{dir}/missing", NO_SUCH_FILE), status=255, after={"out": None}),
    Case(name="strict_output_in_a_missing_directory_is_not_openable",
         args=["{dir}/t", "{dir}/no/such/out"], files={"t": b"x"}, env=STRICT,
         stderr=write_mode("{dir}/no/such/out", NO_SUCH_FILE), status=255),
    Case(name="strict_failure_patching_in_place_leaves_the_template",
         args=["{dir}/t", "{dir}/t"], files={"t": b"{%A%}{%Z%}"}, env={**STRICT, "A": "alpha"},
         stderr=missing(b"Z", b"not set"), status=255, after={"t": b"{%A%}{%Z%}"}),
    Case(name="strict_output_to_a_device_is_streamed_and_still_fails",
         args=["{dir}/t", "/dev/null"], files={"t": b"{%Z%}\n"}, env=STRICT,
         stderr=missing(b"Z", b"not set"), status=255, platforms=["posix"]),

    # The allow-list: a name not on it gets its marker, its value unread.
    Case(name="allow_list_of_names_and_prefixes",
         args=["{dir}/t"], files={"t": b"{%A%} {%APP_X%} {%APP_%} {%APP%} {%DB_HOST%} {%SECRET%} {%DB_HOSTS%}\n"},
         env={"ENVFILL_ALLOW": " A,APP_*\tDB_HOST,,", "A": "alpha", "APP_X": "x", "APP_": "u", "APP": "no",
              "DB_HOST": "db", "SECRET": "s3cret", "DB_HOSTS": "no"},
         stdout=b"alpha x u [%APP%] db [%SECRET%] [%DB_HOSTS%]\n"),
    # A list of any length the environment holds: a CI runner's own names.
    Case(name="allow_list_of_thousands_of_entries",
         args=["{dir}/t"], files={"t": b"{%V9999%} {%P_X%} {%V10000%}\n"},
         env={"ENVFILL_ALLOW": " ".join(f"V{i}" for i in range(10000)) + " P_*", "V9999": "last", "P_X": "p",
              "V10000": "no"},
         stdout=b"last p [%V10000%]\n"),
    Case(name="allow_list_set_but_empty_allows_nothing",
         args=["{dir}/t"], files={"t": b"{%A%}\n"}, env={"ENVFILL_ALLOW": "", "A": "alpha"},
         stdout=b"[%A%]\n"),
    Case(name="allow_list_with_a_misplaced_star_fails_before_opening_anything",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, env={"ENVFILL_ALLOW": "A APP_*_X"},
         stderr=b'Couldn\'t use ENVFILL_ALLOW entry APP_*_X ("*" only at its end)\n', status=255,
         after={"out": None}),
    Case(name="allow_list_with_an_equals_sign_fails",
         args=["{dir}/missing"], env={"ENVFILL_ALLOW": "A=1\x01"},
         stderr=b'Couldn\'t use ENVFILL_ALLOW entry A=1\\x01 (a name holds no "=")\n', status=255),
    Case(name="allow_list_with_an_entry_too_long_fails",
         args=["{dir}/t"], files={"t": b"x"}, env={"ENVFILL_ALLOW": LONG_NAME},
         stderr=b"Couldn't use ENVFILL_ALLOW entry " + LONG_NAME[:127].encode()
                + b"... (longer than 127 bytes)\n", status=255),
    Case(name="allow_list_fault_leaves_the_usage_line_first",
         args=[], env={"ENVFILL_ALLOW": "*A", **STRICT}, stderr=USAGE, status=255),
    Case(name="strict_and_allow_list_together",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%APP_X%} {%SECRET%} {%APP_Y%}\n", "out": b"old"},
         env={**STRICT, "ENVFILL_ALLOW": "APP_*", "APP_X": "x", "SECRET": "s3cret"},
         stderr=missing(b"SECRET", b"not allowed by ENVFILL_ALLOW") + missing(b"APP_Y", b"not set"),
         status=255, after={"out": b"old"}),

    # Settings are read strictly: a boolean is on or off only as one of its
    # spellings, in any case; any other value of any setting stops the run
    # before a file is opened, one line for each setting at fault.
    *[Case(name=f"strict_spelled_{spelling or 'empty'}_is_on",
           args=["{dir}/t", "{dir}/out"], files={"t": b"{%Z%}\n"}, env={"ENVFILL_STRICT": spelling},
           stderr=missing(b"Z", b"not set"), status=255, after={"out": None})
      for spelling in ["1", "true", "YES", "On"]],
    *[Case(name=f"strict_spelled_{spelling or 'empty'}_is_off",
           args=["{dir}/t", "{dir}/out"], files={"t": b"{%Z%}\n"}, env={"ENVFILL_STRICT": spelling},
           stdout=b"\n", after={"out": b"[%Z%]\n"})
      for spelling in ["false", "NO", "Off", "0", ""]],
    *[Case(name=f"{setting.lower()}_of_another_spelling_fails_before_opening_anything",
           args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, env={setting: value, "A": "alpha"},
           stderr=boolean_fault(setting, shown), status=255, after={"out": None})
      for setting, value, shown in [("ENVFILL_STRICT", "2", b"2"), ("ENVFILL_EMPTY", " yes", b" yes"),
                                    ("ENVFILL_QUIET", "on\x1b[2J", b"on\\x1b[2J")]],
    *[Case(name=f"value_max_{name}_fails_before_opening_anything",
           args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, env={"ENVFILL_VALUE_MAX": value, "A": "alpha"},
           stderr=value_max_fault(value.encode()), status=255, after={"out": None})
      for name, value in [("with_a_unit", "128k"), ("one_past_the_highest", "131073"), ("negative", "-1"),
                          ("past_any_integer", "18446744073709551616")]],
    *[Case(name=f"value_max_{name}_is_accepted",
           args=["{dir}/t"], files={"t": b"plain\n"}, env={"ENVFILL_VALUE_MAX": value}, stdout=b"plain\n")
      for name, value in [("zero", "0"), ("highest", "131072"), ("with_leading_zeros", "000259"),
                          ("empty", "")]],
    Case(name="every_setting_at_fault_has_its_line_in_order",
         args=["{dir}/t"], files={"t": b"x"},
         env={"ENVFILL_QUIET": "q", "ENVFILL_EMPTY": "e", "ENVFILL_VALUE_MAX": "v", "ENVFILL_ALLOW": "$",
              "ENVFILL_STRICT": "s"},
         stderr=boolean_fault("ENVFILL_STRICT", b"s") + b'Couldn\'t use ENVFILL_ALLOW entry $ ("$" without a name)\n'
                + value_max_fault(b"v") + boolean_fault("ENVFILL_EMPTY", b"e") + boolean_fault("ENVFILL_QUIET", b"q"),
         status=255),
    # Options, as GNU tools read them: before or after the operands,
    # grouped, a value joined or as the next argument, the last one
    # counting; each replaces its setting, whose own value is then not read.
    *[Case(name=f"options_{name}", args=args,
           env={"A": "1", "B": "", "C": "333", **env},
           **{**expected, "files": {"t": b"A={%A%} B={%B%} C={%C%}\n", **expected.get("files", {})}})
      for name, args, env, expected in [
          ("strict_before_the_template", ["-s", "{dir}/t"], {},
           dict(stderr=missing(b"B", b"empty"), status=255)),
          ("strict_after_the_template", ["{dir}/t", "--strict"], {},
           dict(stderr=missing(b"B", b"empty"), status=255)),
          ("grouped_short_options", ["-qs", "{dir}/t", "{dir}/out"], {},
           dict(banner=False, stderr=missing(b"B", b"empty"), status=255, after={"out": None})),
          ("quiet_after_the_output", ["{dir}/t", "{dir}/out", "-q"], {},
           dict(banner=False, after={"out": b"A=1 B=[%B%] C=333\n"})),
          ("allow_joined_to_its_letter", ["-aA,C", "{dir}/t"], {}, dict(stdout=b"A=1 B=[%B%] C=333\n")),
          ("allow_as_the_next_argument", ["-a", "B", "--empty", "{dir}/t"], {},
           dict(stdout=b"A=[%A%] B= C=[%C%]\n")),
          ("allow_after_an_equals_sign", ["--allow=C", "{dir}/t"], {}, dict(stdout=b"A=[%A%] B=[%B%] C=333\n")),
          ("allow_from_the_next_argument_even_with_a_dash", ["--allow", "-", "{dir}/t"], {},
           dict(stdout=b"A=[%A%] B=[%B%] C=[%C%]\n")),
          ("allow_replaces_the_setting", ["--allow=A", "{dir}/t"], {"ENVFILL_ALLOW": "C"},
           dict(stdout=b"A=1 B=[%B%] C=[%C%]\n")),
          ("last_value_max_counts", ["--value-max=1", "{dir}/t", "--value-max", "3"], {},
           dict(stdout=b"A=1 B=[%B%] C=333\n")),
          ("value_max_replaces_a_malformed_setting_unread", ["--value-max=2", "{dir}/t"],
           {"ENVFILL_VALUE_MAX": "12k"}, dict(stdout=b"A=1 B=[%B%] C=[%C%]\n")),
          ("strict_replaces_a_malformed_setting_unread", ["-s", "{dir}/t"], {"ENVFILL_STRICT": "maybe"},
           dict(stderr=missing(b"B", b"empty"), status=255)),
          ("empty_replaces_the_setting", ["--empty", "{dir}/t"], {"ENVFILL_EMPTY": "0"},
           dict(stdout=b"A=1 B= C=333\n")),
          ("strict_with_allow_names_the_option", ["--strict", "--allow", "A", "{dir}/t"], {},
           dict(stderr=missing(b"B", b"not allowed by --allow") + missing(b"C", b"not allowed by --allow"),
                status=255)),
          ("double_dash_ends_the_options", ["--", "-x"], {},
           dict(stderr=read_mode("-x", NO_SUCH_FILE), status=255)),
          ("double_dash_after_the_template_writes_no_file_of_that_name", ["{dir}/t", "--"], {},
           dict(stdout=b"A=1 B=[%B%] C=333\n", after={"--": None})),
          ("dash_alone_is_standard_input", ["-s", "-"], {},
           dict(stdin_from="t", stderr=missing(b"B", b"empty", at=b"standard input:1"), status=255)),
          ("file_named_like_an_option_after_a_double_dash", ["-q", "--", "-s"], {},
           dict(files={"-s": b"{%A%}\n"}, banner=False, stdout=b"1\n")),
          # Two templates matched by a glob are refused, not written over.
          ("three_operands_give_usage_even_in_strict_mode", ["-s", "{dir}/t", "{dir}/u", "{dir}/v"], {},
           dict(files={"t": b"x", "u": b"old", "v": b"old"}, stderr=USAGE, status=255,
                after={"u": b"old", "v": b"old"})),
      ]],
    # Defaults: "{%NAME:-TEXT%}" gives what the shell's "${NAME:-TEXT}"
    # gives for the same value; an empty value is none, whatever --empty
    # says, and a placeholder with a default never fails a strict run.
    *[Case(name=f"defaults_{name}_as_the_shell_gives", args=["--defaults", "-s", "{dir}/t"] + extra,
           files={"t": b"workers={%W:-4 or more%};\n"}, env={**({"W": value} if value is not None else {})},
           stdout=b"workers=" + shell_default("W", value, "4 or more") + b";\n")
      for name, value, extra in [("unset", None, []), ("empty", "", []), ("empty_with_empty_on", "", ["--empty"]),
                                 ("set", "16", []), ("set_to_a_dash", "-", []),
                                 ("set_to_text_with_spaces", "1 2", [])]],
    Case(name="defaults_when_the_value_is_too_long_or_not_allowed", args=["--defaults", "{dir}/t"],
         files={"t": b"{%L:-short%} {%S:-hidden%} {%A:-x%} {%:-no name%} {%A:-%}\n"},
         env={"L": "v" * 260, "S": "s3cret", "A": "alpha", "ENVFILL_ALLOW": "A L"},
         stdout=b"short hidden alpha no name alpha\n"),
    Case(name="defaults_from_the_setting_split_at_the_first_mark", args=["{dir}/t"],
         files={"t": b"{%U:-a:-b%}|{%U:-%}|{%U:-{x}|{%A%}\n"}, env={"ENVFILL_DEFAULTS": "1", "A": "alpha"},
         stdout=b"a:-b|||alpha\n"),
    Case(name="defaults_off_a_mark_is_part_of_the_name", args=["-s", "{dir}/t"],
         files={"t": b"{%W:-4%}\n"}, env={"W": "7"}, stderr=missing(b"W:-4", b"not set"), status=255),
    Case(name="defaults_still_fail_a_strict_run_on_other_gaps", args=["--defaults", "--strict", "{dir}/t"],
         files={"t": b"{%W:-4%} {%Z%} {%W:-4}\n"},
         stderr=missing(b"Z", b"not set") + gap(b"{dir}/t:1", b'{%W:-4} ("}" inside the name)'), status=255),
    # --list: the names the templates' placeholders would look up, once
    # each in order of first appearance, escaped; only the templates are
    # read, and nothing is expanded.
    Case(name="list_names_of_real_templates_once_in_order", args=["-l", "{dir}/app.conf.tmpl", "{dir}/greeting.tmpl",
                                                                 "{dir}/nginx.tmpl", "{dir}/app.conf.tmpl"],
         files={"app.conf.tmpl": EXAMPLE_APP_CONF, "greeting.tmpl": EXAMPLE_GREETING, "nginx.tmpl": NGINX_TEMPLATE},
         env={"APP_HOST": "x", "ENVFILL_ALLOW": "USER", "ENVFILL_STRICT": "0"},
         stdout=b"APP_HOST\nAPP_PORT\nDATABASE_URL\nUSER\nPWD\nSHELL\nENVFILL_EXAMPLE_UNSET\nLOG_FORMAT\n"),
    Case(name="list_escapes_names_and_keeps_a_default_whole_without_defaults", args=["{dir}/t", "--list"],
         files={"t": b"{%A\nB%} {%W:-4%} {%%} {%x\x1b%} {%Z%;\n{%\\%}" + b"{%" + LONG_NAME.encode() + b"%}\n"},
         stdout=b"A\\nB\nW:-4\nx\\x1b\n\\\\\n" + LONG_NAME[:127].encode() + b"...\n"),
    Case(name="list_with_defaults_lists_the_name_before_the_mark", args=["--defaults", "-l", "-"], stdin_from="t",
         files={"t": b"{%W:-4%} {%V:-a:-b%} {%W%}\n"}, stdout=b"W\nV\n"),
    # With --strict a lint: the list first, then the lines of every
    # malformed or cut placeholder, each template's beginning with its path.
    Case(name="list_strict_fails_on_malformed_placeholders_after_the_list",
         args=["-ls", "{dir}/t", "{dir}/u", "{dir}/v"],
         files={"t": b"{%A%}\n{%B}\n", "u": b"{%A%} {%C%}", "v": b"{%D%;}\n" + b"a" * 2046 + b"{%E%}\n{%OPEN"},
         stdout=b"A\nC\n", stderr=gap(b"{dir}/t:2", b'{%B} ("}" inside the name)')
                + gap(b"{dir}/v:1", b'{%D% ("%" not followed by "}")')
                + gap(b"{dir}/v:2", b'{% ("{%" split by a 2047-byte piece boundary)')
                + gap(b"{dir}/v:3", b"{%OPEN (still open at the end of the input)"), status=255),
    Case(name="list_strict_of_well_formed_templates_passes", args=["-l", "{dir}/t"], files={"t": b"{%A%} {%Z%}\n"},
         env={"ENVFILL_STRICT": "1"}, stdout=b"A\nZ\n"),
    Case(name="list_of_a_missing_template_fails", args=["-l", "{dir}/t", "{dir}/missing"], files={"t": b"{%A%}"},
         stderr=read_mode("{dir}/missing", NO_SUCH_FILE), status=255),
    # --keep: the template with each placeholder that gets a value
    # replaced, and every other byte as it stands; with nothing set, the
    # template itself, byte for byte.
    # (Text mode reads the template's CR LF as one line end, written as CR LF.)
    Case(name="keep_with_nothing_set_is_the_template_byte_for_byte", args=["--keep", "{dir}/t", "{dir}/out"],
         files={"t": KEEP_IDENTITY_TEMPLATE}, stdout=b"\n", after={"out": KEEP_IDENTITY_TEMPLATE},
         windows=dict(after={"out": KEEP_IDENTITY_TEMPLATE.replace(b"\r\n", b"\n")})),
    Case(name="keep_replaces_only_what_gets_a_value", args=["{dir}/t"],
         files={"t": b"{%A%} {%Z%} {%B%} {%A}x {%A%y} {%%} {%L%} {%A:-d%} {%A\n"},
         env={"ENVFILL_KEEP": "1", "A": "alpha", "B": "", "L": "v" * 260},
         stdout=b"alpha {%Z%} {%B%} {%A}x {%A%y} {%%} {%L%} {%A:-d%} {%A\n"),
    Case(name="keep_with_an_allow_list_copies_names_left_out_with_their_values_unread",
         args=["--keep", "-a", "A", "--defaults", "{dir}/t"],
         files={"t": b"{%A%} {%SECRET%} {%W:-4%} {%A:-4%} {%U:-5%}\n"},
         env={"A": "alpha", "SECRET": "s3cret", "W": "7", "ENVFILL_ALLOW": "SECRET W U"},
         stdout=b"alpha {%SECRET%} {%W:-4%} alpha {%U:-5%}\n"),
    Case(name="keep_a_nul_and_the_rest_of_its_piece_as_written", args=["--keep", "{dir}/t"],
         files={"t": b"ab\0{%A%}\n{%A\0%}\n{%A%}\n}{%A%}\n"}, env={"A": "alpha"},
         stdout=b"ab\0{%A%}\n{%A\0%}\n{%A%}\n}alpha\n"),
    # With --strict and an allow-list, text not meant for envfill passes:
    # only the names the list allows can fail.
    Case(name="keep_strict_with_an_allow_list_renders_a_jinja_file_untouched",
         args=["--keep", "--strict", "--allow=SITE_*", "{dir}/page.html.j2", "{dir}/page.html"],
         files={"page.html.j2": JINJA_TEMPLATE}, env={"SITE_NAME": "Example", "SITE_URL": "https://example.org"},
         stdout=b"\n", after={"page.html": JINJA_TEMPLATE.replace(b"{%SITE_NAME%}", b"Example")
                                          .replace(b"{%SITE_URL%}", b"https://example.org")}),
    Case(name="keep_strict_with_an_allow_list_fails_on_a_missing_name_and_a_typo",
         args=["--keep", "--strict", "--allow=SITE_*", "{dir}/page.html.j2", "{dir}/page.html"],
         files={"page.html.j2": JINJA_TEMPLATE + b"{%SITE_NAME}\n", "page.html": b"old"},
         env={"SITE_NAME": "Example"},
         stderr=missing(b"SITE_URL", b"not set", at=b"{dir}/page.html.j2:3")
                + gap(b"{dir}/page.html.j2:6", b'{%SITE_NAME} ("}" inside the name)'),
         status=255, after={"page.html": b"old"}),
    Case(name="keep_strict_without_a_list_any_name_may_fail", args=["--keep", "-s", "{dir}/t"],
         files={"t": b"{% if user %}\nab\0cd\n"},
         stderr=missing(b" if user ", b"not set"), status=255),
    Case(name="keep_strict_a_nul_fails_only_where_it_cuts_a_placeholder", args=["--keep", "-s", "-a", "A", "{dir}/t"],
         files={"t": b"plain\0text\n{% x %}\0{%B%}\n{%A\0%}\n"}, env={"A": "alpha"},
         stderr=gap(b"{dir}/t:3", b"past a NUL byte (the rest of its 2047-byte piece is dropped)")
                + gap(b"{dir}/t:3", b"{%A (still open at the end of the input)"), status=255),
    Case(name="keep_strict_passes_a_nul_in_plain_text", args=["--keep", "-s", "{dir}/t"],
         files={"t": b"a\0b{x}\n{%A%}\n"}, env={"A": "alpha"}, stdout=b"a\0b{x}\nalpha\n"),
    # A refused option: one line naming it, status 255, nothing opened, and
    # before any setting at fault.
    *[Case(name=f"option_refused_{name}", args=args + ["{dir}/t", "{dir}/out"], files={"t": b"x"},
           env={"ENVFILL_STRICT": "maybe"}, stderr=b"Couldn't use option " + shown + b"\n", status=255,
           after={"out": None})
      for name, args, shown in [
          ("unknown_long", ["--verbose"], b"--verbose (unknown)"),
          ("unknown_short_in_a_group", ["-sv"], b"-v (unknown)"),
          ("unknown_short_alone", ["-i"], b"-i (unknown)"),
          ("unknown_with_a_value_shows_only_its_name", ["--in-place=yes"], b"--in-place (unknown)"),
          ("switch_given_a_value", ["--quiet=1"], b"--quiet (takes no value)"),
          ("escaped", ["--\x1b[2J"], b"--\\x1b[2J (unknown)"),
      ]],
    *[Case(name=f"option_refused_{name}", args=args, files={"t": b"x"},
           stderr=b"Couldn't use option " + shown + b"\n", status=255)
      for name, args, shown in [
          ("long_without_its_value", ["{dir}/t", "--allow"], b"--allow (no value after it)"),
          ("short_without_its_value", ["{dir}/t", "-sa"], b"-a (no value after it)"),
          ("value_max_without_its_value", ["{dir}/t", "--value-max"], b"--value-max (no value after it)"),
      ]],
    # An option's value is read as its setting's, and a fault names the option.
    *[Case(name=f"option_value_{name}", args=args + ["{dir}/t", "{dir}/out"], files={"t": b"x"},
           stderr=line, status=255, after={"out": None})
      for name, args, line in [
          ("value_max_with_a_unit", ["--value-max=12k"],
           b'Couldn\'t use --value-max value "12k" (not a decimal number from 0 to 131072)\n'),
          ("value_max_empty_is_the_default", ["--value-max="], None),
          ("allow_with_a_misplaced_star", ["-a", "A*B"],
           b'Couldn\'t use --allow entry A*B ("*" only at its end)\n'),
      ] if line is not None],
    Case(name="setting_at_fault_leaves_the_usage_line_first",
         args=[], env={"ENVFILL_STRICT": "maybe", "ENVFILL_VALUE_MAX": "x"}, stderr=USAGE, status=255),

    # A list written for envsubst works as it is.
    Case(name="allow_list_in_envsubst_forms",
         args=["{dir}/t"], files={"t": b"{%IMAGE_TAG%} {%REPLICAS%} {%APP_X%} {%SECRET%} {%$IMAGE_TAG%}\n"},
         env={"ENVFILL_ALLOW": "$IMAGE_TAG ${REPLICAS},$APP_*", "IMAGE_TAG": "v2", "REPLICAS": "3", "APP_X": "x",
              "SECRET": "s3cret"},
         stdout=b"v2 3 x [%SECRET%] [%$IMAGE_TAG%]\n"),
    *[Case(name=f"allow_list_{name}_fails_before_opening_anything",
           args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, env={"ENVFILL_ALLOW": value, "A": "alpha"},
           stderr=b"Couldn't use ENVFILL_ALLOW entry " + entry + b" (" + reason + b")\n", status=255,
           after={"out": None})
      for name, value, entry, reason in [
          ("with_a_dollar_alone", "A $ B", b"$", b'"$" without a name'),
          ("with_a_brace_not_closed", "${A B", b"${A", b'"${" without "}"'),
          ("with_names_run_together", "${A}${B}", b"${A}${B}", b'one name of letters, digits and "_" after "$"'),
      ]],

    # The new output of a strict run is made by the machinery that patches
    # in place: it keeps the owner, group and mode of the file it replaces,
    # follows no link another user planted, and needs a directory it may
    # write.
    Case(name="strict_success_keeps_the_outputs_owner_group_and_mode", root=True, platforms=["posix"],
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n", "out": b"old\n"},
         env={**STRICT, "A": "alpha"}, owners={"out": (USER_ID, USER_ID)}, modes={"out": 0o640},
         stdout=b"\n", after={"out": b"alpha\n"}),
    Case(name="strict_output_link_planted_by_another_user_in_a_sticky_directory_is_not_followed", root=True,
         platforms=["posix"], dir_mode=0o1777, args=["{dir}/t", "{dir}/conf"],
         files={"t": b"{%A%}\n", "victim": b"secret\n"}, modes={"victim": 0o600},
         user_links={"conf": "victim"}, env={**STRICT, "A": "alpha"}, stderr=write_mode("{dir}/conf", DENIED),
         status=255, after={"victim": b"secret\n"}, still_links=["conf"]),
    # A file the user may write, in a directory the user may not (a root-owned
    # /etc/app in an image that runs as another user): a strict run holds the
    # text in a temporary file and writes it over the file only on success.
    # The file stays the same file: its owner, mode and other links are kept.
    # A file its owner may only write (mode 0200): a strict run writes it as
    # a plain run does, replacing it or writing over it, without reading it.
    Case(name="write_only_output_is_written", root=True, platforms=["posix"], as_user=True,
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n", "out": b"old\n"}, modes={"out": 0o200},
         owners={"out": (USER_ID, USER_ID)}, env={"A": "alpha"}, stdout=b"\n", after={"out": b"alpha\n"}),
    Case(name="strict_write_only_output_is_replaced", root=True, platforms=["posix"], as_user=True,
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n", "out": b"old\n"}, modes={"out": 0o200},
         owners={"out": (USER_ID, USER_ID)}, env={**STRICT, "A": "alpha"}, stdout=b"\n",
         after={"out": b"alpha\n"}),
    Case(name="strict_write_only_output_in_a_directory_the_run_cannot_write_is_written_over", root=True,
         platforms=["posix"], as_user=True, dir_mode=0o755, args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}\n", "out": b"old content\n"}, owners={"out": (USER_ID, USER_ID)}, modes={"out": 0o200},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"out": b"alpha\n"}),
    Case(name="strict_output_in_a_directory_the_run_cannot_write_is_written_over_on_success", root=True,
         platforms=["posix"], as_user=True, dir_mode=0o755, args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}\n", "out": b"old content, longer than the new\n"}, hard_links={"second": "out"},
         env={**STRICT, "A": "alpha"}, owners={"out": (USER_ID, USER_ID)}, modes={"out": 0o640},
         stdout=b"\n", after={"out": b"alpha\n", "second": b"alpha\n"}),
    Case(name="strict_failure_in_a_directory_the_run_cannot_write_leaves_the_output", root=True,
         platforms=["posix"], as_user=True, dir_mode=0o755, args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}{%Z%}\n", "out": b"old"}, env={**STRICT, "A": "alpha"},
         owners={"out": (USER_ID, USER_ID)}, stderr=missing(b"Z", b"not set"), status=255, after={"out": b"old"}),
    Case(name="strict_output_the_run_cannot_write_in_a_directory_it_cannot_write", root=True,
         platforms=["posix"], as_user=True, dir_mode=0o755, args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}\n", "out": b"old"}, modes={"out": 0o644}, env={**STRICT, "A": "alpha"},
         stderr=write_mode("{dir}/out", DENIED), status=255, after={"out": b"old"}),
    Case(name="strict_new_output_in_a_directory_the_run_cannot_write", root=True,
         platforms=["posix"], as_user=True, dir_mode=0o755, args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}\n"}, env={**STRICT, "A": "alpha"},
         stderr=write_mode("{dir}/out", DENIED), status=255, after={"out": None}),
    # A named output that standard output already writes is held as
    # standard output is.
    Case(name="strict_named_output_that_is_standard_output_is_held_and_fails_writing_nothing",
         platforms=["posix"], args=["{dir}/t", "/dev/stdout"], files={"t": b"{%A%}{%Z%}\n"},
         env={**STRICT, "A": "alpha"}, stdout_to="app.conf", stderr=missing(b"Z", b"not set"), status=255,
         after={"app.conf": b""}),
    Case(name="strict_named_output_that_is_standard_output_gets_the_text_and_the_line_end",
         platforms=["posix"], args=["{dir}/t", "/dev/stdout"], files={"t": b"Host={%A%}\n"},
         env={**STRICT, "A": "alpha"}, stdout_to="app.conf", after={"app.conf": b"Host=alpha\n\n"}),
    # Strict mode is exact: every place where the rules drop or leave
    # template text fails the run, with its own line at the line where its
    # placeholder began; the output is what the default mode gives.
    Case(name="strict_gaps_each_fail_at_their_line",
         args=["{dir}/t"], files={"t": GAPS_TEMPLATE}, env={**STRICT, "PORT": "80", "A": "alpha"},
         stderr=GAPS_REPORT, status=255),
    Case(name="gaps_without_strict_mode_pass_as_ever",
         args=["{dir}/t"], files={"t": GAPS_TEMPLATE}, env={"PORT": "80", "A": "alpha"}, stdout=GAPS_OUTPUT),
    Case(name="strict_lines_count_line_ends_across_placeholders_nul_bytes_and_carriage_returns",
         args=["{dir}/t"],
         files={"t": b"a\n{%Z\n\n%} {%Y%}\n{%N%\nx}\n{%M\n\nQ}\n"
                     b"x{%X%}\0\n{%W%}\r\n{%A%}\r\n{%V%}\r\n"},
         env={**STRICT, "A": "alpha"},
         stderr=missing(b"Z\\n\\n", b"not set", at=b"{dir}/t:2") + missing(b"Y", b"not set", at=b"{dir}/t:4")
                + gap(b"{dir}/t:5", b'{%N% ("%" not followed by "}")')
                + gap(b"{dir}/t:7", b'{%M\\n\\nQ} ("}" inside the name)')
                + missing(b"X", b"not set", at=b"{dir}/t:10")
                + gap(b"{dir}/t:10", b"past a NUL byte (the rest of its 2047-byte piece is dropped)")
                + missing(b"W", b"not set", at=b"{dir}/t:11") + missing(b"V", b"not set", at=b"{dir}/t:13"),
         status=255),
    # Lines are read in 2047-byte pieces: an opener or closer split between
    # two pieces is a gap, at every piece of a line; one that lies whole in
    # a piece, or begins the next one, is not.
    Case(name="strict_opener_and_closer_split_between_pieces_fail",
         args=["{dir}/t"],
         files={"t": b"first\n" + b"a" * 2046 + b"{%A%}\n" + b"b" * 2043 + b"{%A%}TAIL\n"
                     + b"c" * 4093 + b"{%A%}\n"},
         env={**STRICT, "A": "alpha"},
         stderr=gap(b"{dir}/t:2", b'{% ("{%" split by a 2047-byte piece boundary)')
                + gap(b"{dir}/t:3", b'{%A% ("%}" split by a 2047-byte piece boundary)')
                + gap(b"{dir}/t:4", b'{% ("{%" split by a 2047-byte piece boundary)'),
         status=255),
    Case(name="strict_placeholders_beside_piece_boundaries_fill",
         args=["{dir}/t", "{dir}/out"],
         files={"t": b"".join(b"a" * run + b"{%A%}\n" for run in (2042, 2044, 2045, 2047, 4094))},
         env={**STRICT, "A": "alpha"}, stdout=b"\n",
         after={"out": b"".join(b"a" * run + b"alpha\n" for run in (2042, 2044, 2045, 2047, 4094))}),
    # After a name is abandoned, each "{%" loses its "{" and each "%"
    # starts or abandons a name: every abandoned name is its own line.
    Case(name="strict_run_of_openers_reports_each_abandoned_name",
         args=["{dir}/t"], files={"t": b"{%" * 20 + b"A%}\n"}, env=STRICT,
         stderr=gap(b"{dir}/t:1", b'{%% ("%" not followed by "}")') * 10 + gap(b"{dir}/t:1", b"{%} (no name)"),
         status=255),
    Case(name="strict_lists_100_names_and_gaps_in_order_and_counts_the_others",
         args=["{dir}/t"], files={"t": MIXED_TEMPLATE}, env=STRICT,
         stderr=MIXED_REPORT, status=255),
    # A line longer than one write can take still comes out whole.
    Case(name="strict_report_with_a_path_too_long_for_one_write", platforms=["posix"],
         args=[DEEP_TEMPLATE], files={DEEP_TEMPLATE: b"{%Z%}\n"}, env=STRICT,
         stderr=missing(b"Z", b"not set", at=DEEP_TEMPLATE.encode() + b":1"), status=255),
    Case(name="strict_report_names_the_template_as_given",
         args=["t", "out"], files={"t": b"ok\n{%A}\n", "out": b"old"}, env={**STRICT, "A": "alpha"},
         stderr=gap(b"t:2", b'{%A} ("}" inside the name)'), status=255, after={"out": b"old"}),
    # With only an allow-list, a name left out gets its marker and the run
    # still succeeds, as any other marker does.
    Case(name="allow_list_alone_does_not_fail_the_run",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%} {%SECRET%}\n", "out": b"old"},
         env={"ENVFILL_ALLOW": "A", "A": "alpha", "SECRET": "s3cret"}, stdout=b"\n",
         after={"out": b"alpha [%SECRET%]\n"}),

    Case(name="hard_link_to_the_template_is_not_truncated_first",
         # No line end in the template: untouched, it reads the same on every platform.
         args=["{dir}/t", "{dir}/other"], files={"t": b"{%A%}"}, hard_links={"other": "t"},
         env={"A": "alpha"}, stdout=b"\n", after={"t": b"{%A%}", "other": b"alpha"}),

    # Only a regular file is replaced. A device is streamed, as two names
    # would be; both ends of one FIFO would wait for each other forever.
    Case(name="same_device_as_template_and_output_is_streamed_not_replaced", root=True, platforms=["posix"],
         args=["{dir}/null", "{dir}/null"], char_devices={"null": (1, 3)}, stdout=b"\n"),
    Case(name="same_fifo_as_template_and_output_is_refused", platforms=["posix"],
         args=["{dir}/f", "{dir}/f"], fifos=["f"], timeout=10, stderr=write_mode("{dir}/f", b"it is the template, a FIFO"), status=255),

    # What the replacement keeps, and what another user may not do.
    Case(name="in_place_keeps_owner_group_and_special_bits", root=True, platforms=["posix"],
         args=["{dir}/tool", "{dir}/tool"], files={"tool": b"#{%A%}\n"}, env={"A": "alpha"},
         owners={"tool": (USER_ID, USER_ID)}, modes={"tool": 0o6755}, stdout=b"\n",
         after={"tool": b"#alpha\n"}),
    Case(name="in_place_keeps_extended_attributes", platforms=["posix"], args=["{dir}/t", "{dir}/t"],
         files={"t": b"{%A%}\n"}, env={"A": "alpha"}, xattrs={"t": {"user.origin": b"deploy"}},
         stdout=b"\n", after={"t": b"alpha\n"}),
    Case(name="file_without_write_permission_is_not_replaced", root=True, platforms=["posix"],
         as_user=True, args=["{dir}/t", "{dir}/t"], files={"t": b"{%A%}\n"}, env={"A": "alpha"},
         owners={"t": (USER_ID, USER_ID)}, modes={"t": 0o444},
         stderr=write_mode("{dir}/t", DENIED), status=255, after={"t": b"{%A%}\n"}),
    Case(name="writable_file_in_a_read_only_directory_is_not_patched", root=True, platforms=["posix"],
         as_user=True, dir_mode=0o755, args=["{dir}/t", "{dir}/t"], files={"t": b"{%A%}\n"},
         env={"A": "alpha"}, owners={"t": (USER_ID, USER_ID)},
         stderr=write_mode("{dir}/t", DENIED), status=255, after={"t": b"{%A%}\n"}),
    Case(name="link_planted_by_another_user_in_a_sticky_directory_is_not_followed", root=True,
         platforms=["posix"], dir_mode=0o1777, args=["{dir}/conf", "{dir}/conf"],
         files={"victim": b"secret {%A%}\n"}, modes={"victim": 0o600}, user_links={"conf": "victim"},
         env={"A": "alpha"}, stderr=write_mode("{dir}/conf", DENIED), status=255,
         after={"victim": b"secret {%A%}\n"}, still_links=["conf"]),

    Case(name="output_link_planted_by_another_user_in_a_sticky_directory_is_not_followed", root=True,
         platforms=["posix"], dir_mode=0o1777, args=["{dir}/t", "{dir}/conf"],
         files={"t": b"{%A%}\n", "victim": b"secret\n"}, modes={"victim": 0o600},
         user_links={"conf": "victim"}, env={"A": "alpha"}, stderr=write_mode("{dir}/conf", DENIED), status=255,
         after={"victim": b"secret\n"}, still_links=["conf"]),
    Case(name="own_link_in_a_sticky_directory_is_followed", root=True, platforms=["posix"], dir_mode=0o1777,
         args=["{dir}/t", "{dir}/conf"], files={"t": b"{%A%}\n", "target": b"old\n"}, links={"conf": "target"},
         env={"A": "alpha"}, stdout=b"\n", after={"target": b"alpha\n"}, still_links=["conf"]),

    # The standard streams as the named output or the template.
    Case(name="named_output_that_is_standard_output_gets_the_line_end_after_the_text", platforms=["posix"],
         args=["{dir}/t", "/dev/stdout"], files={"t": b"Host={%A%}\n"}, env={"A": "alpha"},
         stdout_to="app.conf", after={"app.conf": b"Host=alpha\n\n"}),
    Case(name="standard_output_appending_to_the_template_is_refused", platforms=["posix"],
         args=["{dir}/t"], files={"t": b"{%A%}\n" * 1000}, env={"A": "alpha"},
         stdout_to=("t", "append"), stderr=b"Couldn't write standard output (it is the template)\n",
         status=255, after={"t": b"{%A%}\n" * 1000}),
    # Another user's FIFO, which could keep the run waiting for as long as
    # they like, is refused with that reason (root could open it).
    Case(name="fifo_of_another_user_is_refused_with_its_reason", root=True, platforms=["posix"], args=["{dir}/f"],
         fifos=["f"], owners={"f": (USER_ID, USER_ID)}, modes={"f": 0o666}, timeout=10,
         stderr=read_mode("{dir}/f", b"it is another user's FIFO, which could keep the run waiting"), status=255),
    # A standard stream closed at the start, named through the kernel's
    # links, is said to be closed, not to be what stands in for it; a
    # directory named so is still one.
    Case(name="closed_standard_input_is_no_template", platforms=["posix"],
         args=["/dev/stdin"], close_stdin=True, stderr=read_mode("/dev/stdin", BAD_DESCRIPTOR), status=255),
    Case(name="closed_standard_input_by_descriptor_number_is_no_template", platforms=["posix"],
         args=["/proc/self/fd/0", "{dir}/out"], close_stdin=True, stderr=read_mode("/proc/self/fd/0", BAD_DESCRIPTOR),
         status=255),
    Case(name="closed_standard_output_is_no_named_output", platforms=["posix"],
         args=["{dir}/t", "/dev/stdout"], files={"t": b"text\n"}, close_stdout=True,
         stderr=write_mode("/dev/stdout", BAD_DESCRIPTOR), status=255),
    Case(name="directory_named_through_the_kernels_links_is_one", platforms=["posix"],
         args=["/proc/self/cwd"], stderr=read_mode("/proc/self/cwd", IS_DIRECTORY), status=255),
    # Names decided once, from what is open: another user's links and
    # files in shared sticky directories, search-only directories, ACLs,
    # groups, and standard output open on the template.
    Case(name="directory_link_planted_by_another_user_in_a_sticky_directory_is_not_followed_to_write",
         root=True, platforms=["posix"], dir_mode=0o1777, args=["{dir}/t", "{dir}/d/conf"],
         files={"t": b"{%A%}\n", "private/conf": b"secret\n"}, modes={"private": 0o700, "private/conf": 0o600},
         user_links={"d": "private"}, env={"A": "alpha"}, stderr=write_mode("{dir}/d/conf", DENIED), status=255,
         after={"private/conf": b"secret\n"}, still_links=["d"]),
    Case(name="directory_link_planted_by_another_user_in_a_sticky_directory_is_not_followed_to_read",
         root=True, platforms=["posix"], dir_mode=0o1777, args=["{dir}/d/conf"],
         files={"private/conf": b"secret\n"}, modes={"private": 0o700, "private/conf": 0o600},
         user_links={"d": "private"}, stderr=read_mode("{dir}/d/conf", DENIED), status=255, still_links=["d"]),
    Case(name="output_planted_by_another_user_in_a_sticky_directory_is_refused", root=True, platforms=["posix"],
         dir_mode=0o1777, args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n", "out": b"user's\n"},
         owners={"out": (USER_ID, USER_ID)}, modes={"out": 0o666}, env={"A": "secret"},
         stderr=write_mode("{dir}/out", DENIED), status=255, after={"out": b"user's\n"}),
    Case(name="strict_output_planted_by_another_user_in_a_sticky_directory_is_refused", root=True,
         platforms=["posix"], dir_mode=0o1777, args=["{dir}/t", "{dir}/out"],
         files={"t": b"{%A%}\n", "out": b"user's\n"}, owners={"out": (USER_ID, USER_ID)}, modes={"out": 0o666},
         env={**STRICT, "A": "secret"}, stderr=write_mode("{dir}/out", DENIED), status=255, after={"out": b"user's\n"}),
    Case(name="template_in_a_search_only_directory_is_read", root=True, platforms=["posix"], as_user=True,
         args=["{dir}/sub/t"], files={"sub/t": b"{%A%}\n"}, modes={"sub": 0o711}, env={"A": "alpha"},
         stdout=b"alpha\n"),
    Case(name="output_in_a_drop_directory_is_written", root=True, platforms=["posix"], as_user=True,
         args=["{dir}/t", "{dir}/drop/out"], files={"t": b"{%A%}\n", "drop/keep": b""}, modes={"drop": 0o733},
         env={"A": "alpha"}, stdout=b"\n", after={"drop/out": b"alpha\n"}),
    Case(name="strict_output_in_a_drop_directory_is_written", root=True, platforms=["posix"], as_user=True,
         args=["{dir}/t", "{dir}/drop/out"], files={"t": b"{%A%}\n", "drop/keep": b""}, modes={"drop": 0o733},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"drop/out": b"alpha\n"}),
    # A default ACL of the directory never widens access to a patched file,
    # and a strict run's new output gets what a plain run's would.
    Case(name="in_place_under_a_default_acl_keeps_the_file_without_one", platforms=["posix"],
         args=["{dir}/t", "{dir}/t"], files={"t": b"{%A%}\n"}, modes={"t": 0o640},
         default_acls={".": f"u:{USER_ID}:rwx"}, env={"A": "alpha"}, stdout=b"\n", after={"t": b"alpha\n"},
         acls={"t": "user::rw-,group::r--,other::---"}),
    Case(name="in_place_under_a_default_acl_keeps_the_files_own_acl", platforms=["posix"],
         args=["{dir}/t", "{dir}/t"], files={"t": b"{%A%}\n"}, modes={"t": 0o640},
         file_acls={"t": f"u:{USER_ID}:r"}, default_acls={".": "u:0:rwx"}, env={"A": "alpha"}, stdout=b"\n",
         after={"t": b"alpha\n"}, acls={"t": f"user::rw-,user:{USER_ID}:r--,group::r--,mask::r--,other::---"}),
    Case(name="new_output_under_a_default_acl", platforms=["posix"],
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, default_acls={".": f"u:{USER_ID}:rwx"},
         env={"A": "alpha"}, stdout=b"\n", after={"out": b"alpha\n"},
         acls={"out": f"user::rw-,user:{USER_ID}:rwx,group::r-x,mask::rw-,other::r--"}),
    Case(name="strict_new_output_under_a_default_acl_gets_what_a_plain_run_gives", platforms=["posix"],
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, default_acls={".": f"u:{USER_ID}:rwx"},
         env={**STRICT, "A": "alpha"}, stdout=b"\n", after={"out": b"alpha\n"},
         acls={"out": f"user::rw-,user:{USER_ID}:rwx,group::r-x,mask::rw-,other::r--"}),
    # Someone who may write a file of a group they belong to, but cannot
    # keep its owner, keeps its group.
    Case(name="in_place_by_a_member_of_the_files_group_keeps_the_group", root=True, platforms=["posix"],
         as_user=True, user_groups=[4242], args=["{dir}/t", "{dir}/t"], files={"t": b"{%A%}\n"},
         owners={"t": (0, 4242)}, owners_after={"t": (USER_ID, 4242)}, modes={"t": 0o664}, env={"A": "alpha"},
         stdout=b"\n", after={"t": b"alpha\n"}),
    # A template that cannot be opened, though the output is that very file
    # under a name that works: the output is left exactly as it was.
    *[Case(name=f"template_{how}_leaves_the_output_that_is_it_as_it_was", platforms=["posix"],
           args=[template, "{dir}/t"], files={"t": b"{%A%}\n"}, env={"A": "alpha"},
           stderr=read_mode(template, reason), status=255, after={"t": b"{%A%}\n"}, **keys)
      for how, template, reason, keys in [
          ("named_with_a_trailing_slash", "{dir}/t/", IS_DIRECTORY, {}),
          ("through_another_users_link_in_a_sticky_directory", "{dir}/l", DENIED,
           dict(root=True, dir_mode=0o1777, user_links={"l": "t"})),
      ]],
    # Paths as deep as the kernel takes them.
    Case(name="template_600_entries_deep_is_read", platforms=["posix"], args=["{dir}/" + DEEP_DIRECTORY + "/t"],
         files={DEEP_DIRECTORY + "/t": b"{%A%}\n"}, env={"A": "alpha"}, stdout=b"alpha\n"),
    Case(name="link_600_entries_deep_to_the_template_patches_it_in_place", platforms=["posix"],
         args=["{dir}/" + DEEP_DIRECTORY + "/l", "{dir}/t"], files={"t": b"{%A%}\n", DEEP_DIRECTORY + "/keep": b""},
         links={DEEP_DIRECTORY + "/l": LINK_UP_TO_T}, env={"A": "alpha"}, stdout=b"\n", after={"t": b"alpha\n"}),
    # A named output that standard output already writes is written through
    # it: appended to, never emptied.
    Case(name="named_output_that_is_standard_output_appending_to_a_log_keeps_the_log", platforms=["posix"],
         args=["{dir}/t", "/dev/stdout"], files={"t": b"Host={%A%}\n", "log": b"old line\n"}, env={"A": "alpha"},
         stdout_to=("log", "append"), after={"log": b"old line\nHost=alpha\n\n"}),
    # Standard error open on a file the run reads or writes: not even the
    # banner is written into it.
    # (Files without line ends, which text mode would have written as CR LF.)
    *[Case(name=f"standard_error_{how}_is_refused_before_anything_is_written",
           args=args, files={"t": b"{%A%}", "out": b"old"}, env={"A": "alpha"}, stderr_to=stderr_to,
           status=255, after={"t": b"{%A%}", "out": b"old"})
      for how, args, stderr_to in [
          ("open_on_the_template", ["{dir}/t"], ("t", "readwrite")),
          ("appending_to_the_template_patched_in_place", ["{dir}/t", "{dir}/t"], ("t", "append")),
          ("appending_to_the_output", ["{dir}/t", "{dir}/out"], ("out", "append")),
      ]],
    # A path's control bytes are escaped in every message, so that a name
    # cannot forge a second line or reach the terminal; UTF-8 and
    # backslashes stay as given.
    Case(name="control_bytes_of_a_path_are_escaped_in_its_message", platforms=["posix"],
         args=["{dir}/t\nCouldn't open nothing\x1b[2J"], status=255,
         stderr=read_mode("{dir}/t\\nCouldn't open nothing\\x1b[2J", NO_SUCH_FILE)),
    Case(name="control_bytes_of_a_path_are_escaped_in_a_lists_message", platforms=["posix"],
         args=["--list", "{dir}/t\nx"], status=255, stderr=read_mode("{dir}/t\\nx", NO_SUCH_FILE)),
    Case(name="control_bytes_of_a_path_are_escaped_in_strict_lines", platforms=["posix"],
         args=["{dir}/t\x7f\u00e9\\\t"], files={"t\x7f\u00e9\\\t": b"{%Z%}\n"}, env=STRICT, status=255,
         stderr=missing(b"Z", b"not set", at="{dir}/t\\x7f\u00e9\\\\t:1".encode())),
    Case(name="control_bytes_of_a_path_are_escaped_in_list_strict_lines", platforms=["posix"],
         args=["-ls", "{dir}/t\x1b[2J\n"], files={"t\x1b[2J\n": b"{%Z%;\n"}, status=255,
         stderr=gap("{dir}/t\\x1b[2J\\n:1".encode(), b'{%Z% ("%" not followed by "}")')),
    # Read through "-", the template is the file standard input reads.
    Case(name="standard_error_appending_to_the_template_read_through_dash_is_refused_before_anything_is_written",
         platforms=["posix"], args=["-"], files={"t": b"{%A%}\n"}, env={"A": "alpha"}, stdin_from="t",
         stderr_to=("t", "append"), status=255, after={"t": b"{%A%}\n"}),
    # Standard output and standard error on one file (2>&1) is no template.
    Case(name="standard_output_and_standard_error_on_one_file_is_no_reason_to_refuse", platforms=["posix"],
         args=["-", "-"], files={"t": b"{%A%}\n", "log": b""}, env={"A": "alpha"}, stdin_from="t",
         stdout_to=("log", "append"), stderr_to=("log", "append")),
    Case(name="standard_output_open_on_the_template_is_refused_whatever_the_output", platforms=["posix"],
         args=["{dir}/t", "{dir}/o"], files={"t": b"{%A%}\n" * 100}, env={"A": "alpha"},
         stdout_to=("t", "readwrite"), stderr=b"Couldn't write standard output (it is the template)\n",
         status=255, after={"t": b"{%A%}\n" * 100, "o": None}),

    # The longest value used is the run's to choose: up to it a value is
    # used whole, past it the marker, and strict mode tells both lengths.
    Case(name="value_max_small_uses_values_up_to_it",
         args=["{dir}/t"], files={"t": b"{%A%}|{%B%}|{%C%}\n"},
         env={"ENVFILL_VALUE_MAX": "5", "A": "4444", "B": "55555", "C": "666666"},
         stdout=b"4444|55555|[%C%]\n"),
    Case(name="value_max_small_strict_tells_the_runs_limit",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%B%}{%C%}\n", "out": b"old"},
         env={**STRICT, "ENVFILL_VALUE_MAX": "5", "B": "55555", "C": "666666"},
         stderr=missing(b"C", b"value of 6 bytes, at most 5"), status=255, after={"out": b"old"}),
    Case(name="value_max_zero_uses_no_value",
         args=["{dir}/t"], files={"t": b"{%A%}|{%B%}\n"}, env={"ENVFILL_VALUE_MAX": "0", "A": "a", "B": ""},
         stdout=b"[%A%]|[%B%]\n"),
    Case(name="value_max_zero_still_uses_an_empty_value_when_empty_is_on",
         args=["{dir}/t"], files={"t": b"<{%B%}>{%A%}\n"},
         env={"ENVFILL_VALUE_MAX": "0", "ENVFILL_EMPTY": "1", "A": "a", "B": ""}, stdout=b"<>[%A%]\n"),
    *[Case(name=f"value_max_{name}_keeps_the_default_259",
           args=["{dir}/t"], files={"t": b"{%L259%}\n{%L260%}\n"},
           env={"ENVFILL_VALUE_MAX": value, "L259": A259, "L260": A260},
           stdout=A259.encode() + b"\n[%L260%]\n")
      for name, value in [("empty", ""), ("spelled_out", "259")]],
    *[Case(name=f"value_max_{name}_fails_before_opening_anything",
           args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, env={"ENVFILL_VALUE_MAX": value, "A": "alpha"},
           stderr=value_max_fault(value.encode()), status=255, after={"out": None})
      for name, value in [("with_a_space_before", " 4096"), ("with_a_space_after", "4096 "),
                          ("in_hexadecimal", "0x1000"), ("with_a_plus_sign", "+4096"), ("with_a_dot", "4096.0")]],
    # At the top: the longest value Linux passes, used whole, and around a
    # limit just below it (the exact 128 KiB limit is in the unit tests: no
    # program can be given a value that long).
    Case(name="value_max_highest_uses_the_longest_value_linux_passes", platforms=["posix"],
         args=["{dir}/t", "{dir}/out"], files={"t": b"[{%V%}]\n"},
         env={"ENVFILL_VALUE_MAX": "131072", "V": "v" * LINUX_LONGEST_VALUE},
         stdout=b"\n", after={"out": b"[" + b"v" * LINUX_LONGEST_VALUE + b"]\n"}),
    Case(name="value_max_near_128_kib_uses_values_up_to_it", platforms=["posix"],
         args=["{dir}/t"], files={"t": b"{%A%}\n{%B%}\n{%C%}\n"},
         env={"ENVFILL_VALUE_MAX": str(LINUX_LONGEST_VALUE - 1), "A": "a" * (LINUX_LONGEST_VALUE - 2),
              "B": "b" * (LINUX_LONGEST_VALUE - 1), "C": "c" * LINUX_LONGEST_VALUE},
         stdout=b"a" * (LINUX_LONGEST_VALUE - 2) + b"\n" + b"b" * (LINUX_LONGEST_VALUE - 1) + b"\n[%C%]\n"),
    Case(name="value_max_near_128_kib_strict_tells_the_length", platforms=["posix"],
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%C%}\n"},
         env={**STRICT, "ENVFILL_VALUE_MAX": str(LINUX_LONGEST_VALUE - 1), "C": "c" * LINUX_LONGEST_VALUE},
         stderr=missing(b"C", b"value of %d bytes, at most %d" % (LINUX_LONGEST_VALUE, LINUX_LONGEST_VALUE - 1)),
         status=255, after={"out": None}),
    # Windows holds values of up to 32,767 characters, NUL included: 32,766
    # of three UTF-8 bytes each are the longest value, 98,298 bytes.
    Case(name="value_max_highest_uses_the_longest_value_windows_holds", platforms=["windows"],
         args=["{dir}/t"], files={"t": b"[{%V%}]\n"}, env={"ENVFILL_VALUE_MAX": "131072", "V": "v" * 32766},
         stdout=b"[" + b"v" * 32766 + b"]\n"),
    Case(name="value_max_highest_uses_the_longest_value_windows_holds_in_three_byte_characters",
         platforms=["windows"], args=["{dir}/t", "{dir}/out"], files={"t": b"[{%V%}]\n"},
         env={"ENVFILL_VALUE_MAX": "131072", "V": "\u65e5" * 32766},
         stdout=b"\n", after={"out": b"[" + "\u65e5".encode() * 32766 + b"]\n"}),
    # Wine, unlike Windows, holds a 32,767th character (and a longer value
    # only as what is left past a multiple of 32,768), which is used.
    Case(name="value_that_only_wine_holds_is_used", platforms=["windows"],
         args=["{dir}/t"], files={"t": b"[{%V%}]\n"}, env={**STRICT, "ENVFILL_VALUE_MAX": "131072", "V": "v" * 32767},
         stdout=b"[" + b"v" * 32767 + b"]\n"),
    # Limits count the UTF-8 that is written: 200 Greek letters are 400 bytes.
    Case(name="value_limit_counts_utf8_bytes", args=["{dir}/t"], files={"t": b"{%G%}\n"},
         env={**STRICT, "G": "\u03c9" * 200},
         stderr=missing(b"G", b"value of 400 bytes, at most 259"), status=255),
    Case(name="value_max_just_above_the_default_on_windows", platforms=["windows"],
         args=["{dir}/t"], files={"t": b"{%A%}|{%B%}|{%C%}\n"},
         env={"ENVFILL_VALUE_MAX": "1000", "A": "a" * 999, "B": "b" * 1000, "C": "c" * 1001},
         stdout=b"a" * 999 + b"|" + b"b" * 1000 + b"|[%C%]\n"),
    Case(name="nginx_log_format_is_used_whole_with_room_for_it",
         args=["{dir}/nginx.conf.template", "{dir}/nginx.conf"], files={"nginx.conf.template": NGINX_TEMPLATE},
         env={"ENVFILL_VALUE_MAX": "4096", "LOG_FORMAT": NGINX_LOG_FORMAT.decode()},
         stdout=b"\n", after={"nginx.conf": NGINX_TEMPLATE.replace(b"{%LOG_FORMAT%}", NGINX_LOG_FORMAT)}),
    Case(name="nginx_log_format_is_too_long_by_default",
         args=["{dir}/nginx.conf.template"], files={"nginx.conf.template": NGINX_TEMPLATE},
         env={**STRICT, "LOG_FORMAT": NGINX_LOG_FORMAT.decode()},
         stderr=missing(b"LOG_FORMAT", b"value of 2790 bytes, at most 259", at=b"{dir}/nginx.conf.template:2"),
         status=255),

    # Empty values: the marker unless ENVFILL_EMPTY is on; then empty text,
    # which strict mode does not count as missing. Not set stays missing.
    Case(name="empty_off_gives_the_marker",
         args=["{dir}/t"], files={"t": b"run {%EXTRA_ARGS%}\n"}, env={"ENVFILL_EMPTY": "off", "EXTRA_ARGS": ""},
         stdout=b"run [%EXTRA_ARGS%]\n"),
    Case(name="empty_on_uses_empty_text_and_not_set_keeps_the_marker",
         args=["{dir}/t"], files={"t": b"run {%EXTRA_ARGS%}|{%Z%}|{%A%}\n"},
         env={"ENVFILL_EMPTY": "yes", "EXTRA_ARGS": "", "A": "alpha"}, stdout=b"run |[%Z%]|alpha\n"),
    Case(name="empty_on_strict_run_succeeds",
         args=["{dir}/t", "{dir}/out"], files={"t": b"run {%EXTRA_ARGS%}{%A%}\n", "out": b"old"},
         env={**STRICT, "ENVFILL_EMPTY": "1", "EXTRA_ARGS": "", "A": "alpha"},
         stdout=b"\n", after={"out": b"run alpha\n"}),
    Case(name="empty_on_strict_still_fails_on_a_variable_not_set",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%EXTRA_ARGS%}{%Z%}\n", "out": b"old"},
         env={**STRICT, "ENVFILL_EMPTY": "1", "EXTRA_ARGS": ""},
         stderr=missing(b"Z", b"not set"), status=255, after={"out": b"old"}),
    Case(name="empty_off_strict_fails_on_an_empty_variable",
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%EXTRA_ARGS%}\n"},
         env={**STRICT, "ENVFILL_EMPTY": "0", "EXTRA_ARGS": ""},
         stderr=missing(b"EXTRA_ARGS", b"empty"), status=255, after={"out": None}),
    Case(name="empty_on_and_the_allow_list_leave_a_name_left_out_its_marker",
         args=["{dir}/t"], files={"t": b"<{%A%}><{%B%}>\n"},
         env={"ENVFILL_EMPTY": "1", "ENVFILL_ALLOW": "A", "A": "", "B": ""}, stdout=b"<><[%B%]>\n"),

    # A quiet run writes no banner and no line end after a named output;
    # what goes wrong is still told on standard error.
    Case(name="quiet_to_standard_output", banner=False,
         args=["{dir}/t"], files={"t": b"Host={%A%}\n"}, env={"ENVFILL_QUIET": "1", "A": "alpha"},
         stdout=b"Host=alpha\n"),
    Case(name="quiet_to_a_named_file_writes_nothing_to_standard_output", banner=False,
         args=["{dir}/t", "{dir}/out"], files={"t": b"Host={%A%}\n"}, env={"ENVFILL_QUIET": "true", "A": "alpha"},
         after={"out": b"Host=alpha\n"}),
    Case(name="quiet_in_place", banner=False,
         args=["{dir}/t", "{dir}/t"], files={"t": b"Host={%A%}\n"}, env={"ENVFILL_QUIET": "on", "A": "alpha"},
         after={"t": b"Host=alpha\n"}),
    Case(name="quiet_strict_to_a_named_file", banner=False,
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%A%}\n"}, env={**STRICT, "ENVFILL_QUIET": "1", "A": "alpha"},
         after={"out": b"alpha\n"}),
    Case(name="quiet_named_output_that_is_standard_output_gets_no_line_end", banner=False, platforms=["posix"],
         args=["{dir}/t", "/dev/stdout"], files={"t": b"Host={%A%}\n"}, env={"ENVFILL_QUIET": "1", "A": "alpha"},
         stdout_to="app.conf", after={"app.conf": b"Host=alpha\n"}),
    Case(name="quiet_failure_is_told_without_the_banner", banner=False,
         args=["{dir}/missing", "{dir}/out"], env={"ENVFILL_QUIET": "1"},
         stderr=read_mode("{dir}/missing", NO_SUCH_FILE), status=255, after={"out": b""}),
    Case(name="quiet_strict_failure_tells_the_missing_names", banner=False,
         args=["{dir}/t", "{dir}/out"], files={"t": b"{%Z%}\n"}, env={**STRICT, "ENVFILL_QUIET": "1"},
         stderr=missing(b"Z", b"not set"), status=255, after={"out": None}),
    Case(name="quiet_run_to_a_named_file_needs_no_standard_output", banner=False,
         args=["{dir}/t", "{dir}/out"], files={"t": b"text\n"}, env={"ENVFILL_QUIET": "1"}, close_stdout=True,
         after={"out": b"text\n"}),
    Case(name="quiet_write_failure_is_told", banner=False, platforms=["posix"],
         args=["{dir}/t", "/dev/full"], files={"t": b"text\n"}, env={"ENVFILL_QUIET": "1"},
         stderr=b"Couldn't write /dev/full: " + NO_SPACE + b"\n", status=255),
    Case(name="quiet_usage_line_without_the_banner", banner=False,
         args=[], env={"ENVFILL_QUIET": "1"}, stderr=USAGE, status=255),
    Case(name="quiet_setting_fault_is_told", banner=False,
         args=["{dir}/t"], files={"t": b"x"}, env={"ENVFILL_QUIET": "1", "ENVFILL_EMPTY": "maybe"},
         stderr=boolean_fault("ENVFILL_EMPTY", b"maybe"), status=255),

    # The conventions of a command-line tool: help and version on standard
    # output with status 0, "-" for the standard streams. Any other
    # argument keeps its meaning: a file of one of these names is "./-".
    *[Case(name=f"help_as_{name}_answers_on_standard_output", args=[argument],
           stdout_holds=[b"usage: {exe} <File to Patch> [<Patched File>]\n", b"{%NAME%}", b"[%NAME%]", b'"-"',
                         b"--strict", b"ENVFILL_STRICT", b"ENVFILL_ALLOW", b"ENVFILL_VALUE_MAX", b"131072",
                         b"ENVFILL_EMPTY", b"ENVFILL_QUIET", b"--defaults", b"ENVFILL_DEFAULTS", b"--keep", b"ENVFILL_KEEP", b"--list",
                         b"--to=DIR", b"--suffix", b"--version"])
      for name, argument in [("long_option", "--help"), ("short_option", "-h")]],
    Case(name="help_when_quiet_has_no_banner", banner=False, args=["--help"], env={"ENVFILL_QUIET": "1"},
         stdout_holds=[b"usage: {exe} <File to Patch> [<Patched File>]\n"]),
    Case(name="help_is_answered_whatever_the_settings", args=["-h"], env={"ENVFILL_STRICT": "maybe"},
         stdout_holds=[b"usage: {exe} <File to Patch> [<Patched File>]\n"]),
    Case(name="version_answers_on_standard_output", args=["--version"], stdout=b"envfill {version}\n"),
    Case(name="version_to_a_closed_standard_output_fails", args=["--version"], close_stdout=True,
         stderr=b"Couldn't write standard output: " + BAD_DESCRIPTOR + b"\n", status=255),
    # Options anywhere: --help and --version answer wherever they stand,
    # and a file of such a name is reached after "--".
    Case(name="help_with_another_argument_still_answers",
         args=["{dir}/out", "--help"], stdout_holds=[b"usage: {exe} <File to Patch> [<Patched File>]\n"],
         after={"out": None}),
    Case(name="version_after_the_template_answers",
         args=["{dir}/t", "--version"], files={"t": b"{%A%}\n"}, stdout=b"envfill {version}\n",
         after={"--version": None}),
    Case(name="version_as_the_output_after_a_double_dash_is_a_file_name",
         args=["{dir}/t", "--", "--version"], files={"t": b"{%A%}\n"}, env={"A": "alpha"},
         stdout=b"\n", after={"--version": b"alpha\n"}),
    Case(name="file_named_help_is_reached_as_dot_slash_help",
         args=["./--help"], files={"--help": b"{%A%}\n"}, env={"A": "alpha"}, stdout=b"alpha\n"),
    Case(name="three_dashes_give_usage", args=["-", "-", "-"], stderr=USAGE, status=255),
    Case(name="dash_as_template_reads_standard_input",
         args=["-"], stdin_from="input", files={"input": b"Host={%A%}\n"}, env={"A": "alpha"},
         stdout=b"Host=alpha\n"),
    Case(name="dash_as_template_to_a_named_file",
         args=["-", "{dir}/out"], stdin_from="input", files={"input": b"Host={%A%}\n"}, env={"A": "alpha"},
         stdout=b"\n", after={"out": b"Host=alpha\n"}),
    Case(name="dash_as_output_writes_standard_output_and_nothing_after",
         args=["{dir}/t", "-"], files={"t": b"Host={%A%}\n"}, env={"A": "alpha"}, stdout=b"Host=alpha\n",
         after={"-": None}),
    Case(name="dash_in_both_places",
         args=["-", "-"], stdin_from="input", files={"input": b"{%A%}\n"}, env={"A": "alpha"}, stdout=b"alpha\n"),
    Case(name="dash_as_template_from_an_empty_input", args=["-"], stdin_from="input", files={"input": b""}),
    Case(name="dash_as_output_strict_failure_writes_nothing",
         args=["{dir}/t", "-"], files={"t": b"{%A%}{%Z%}\n"}, env={**STRICT, "A": "alpha"},
         stderr=missing(b"Z", b"not set"), status=255),
    Case(name="dash_as_output_strict_success_is_todays_run",
         args=["{dir}/t", "-"], files={"t": b"{%A%}\n"}, env={**STRICT, "A": "alpha"}, stdout=b"alpha\n"),
    Case(name="dash_as_template_strict_report_names_standard_input",
         args=["-", "{dir}/out"], stdin_from="input", files={"input": b"{%A%}\n{%Z%}\n"}, env={**STRICT, "A": "a"},
         stderr=missing(b"Z", b"not set", at=b"standard input:2"), status=255, after={"out": None}),
    Case(name="dash_as_template_with_standard_input_closed", platforms=["posix"],
         args=["-", "{dir}/out"], close_stdin=True, stderr=b"Couldn't open standard input (read mode): " + BAD_DESCRIPTOR + b"\n",
         status=255, after={"out": b""}),
    Case(name="dash_as_template_that_cannot_be_read", platforms=["posix"],
         args=["-", "{dir}/out"], stdin_from=("input", "write"), files={"input": b"{%A%}\n"},
         stderr=b"Couldn't read standard input: " + BAD_DESCRIPTOR + b"\n", status=255, after={"out": b"", "input": b"{%A%}\n"}),
    Case(name="dash_as_output_with_standard_output_closed",
         args=["{dir}/t", "-"], files={"t": b"text\n"}, close_stdout=True,
         stderr=b"Couldn't write standard output: " + BAD_DESCRIPTOR + b"\n", status=255),
    Case(name="dash_as_output_appending_to_the_template_is_refused", platforms=["posix"],
         args=["{dir}/t", "-"], files={"t": b"{%A%}\n"}, env={"A": "alpha"}, stdout_to=("t", "append"),
         stderr=b"Couldn't write standard output (it is the template)\n", status=255, after={"t": b"{%A%}\n"}),
    Case(name="dash_as_template_that_is_the_named_output_is_patched_in_place", platforms=["posix"],
         args=["-", "{dir}/t"], stdin_from="t", files={"t": b"Host={%A%}\n"}, env={"A": "alpha"},
         stdout=b"\n", after={"t": b"Host=alpha\n"}),
    Case(name="file_named_dash_is_reached_as_dot_slash_dash",
         args=["./-", "./-"], files={"-": b"{%A%}\n"}, env={"A": "alpha"}, stdout=b"\n", after={"-": b"alpha\n"}),
    Case(name="file_named_dash_as_the_output",
         args=["{dir}/t", "./-"], files={"t": b"{%A%}\n"}, env={"A": "alpha"}, stdout=b"\n", after={"-": b"alpha\n"}),

    # Names and values beyond any one code page, exactly as given.
    Case(name="name_beyond_the_code_page_reads_its_own_file", args=["{dir}/\u0100pp.tmpl"],
         files={"\u0100pp.tmpl": b"{%A%}\n", "App.tmpl": b"wrong file\n"}, env={"A": "alpha"}, stdout=b"alpha\n"),
    Case(name="output_name_beyond_the_code_page_writes_its_own_file", args=["{dir}/t", "{dir}/\u221e.conf"],
         files={"t": b"{%A%}\n"}, env={"A": "alpha"}, stdout=b"\n",
         after={"\u221e.conf": b"alpha\n", "8.conf": None}),
    Case(name="fullwidth_slash_in_an_output_name_writes_that_file", args=["{dir}/t", "{dir}/sub/a\uff0fb"],
         files={"t": b"{%A%}\n", "sub/keep": b""}, env={"A": "alpha"},
         stdout=b"\n", after={"sub/a\uff0fb": b"alpha\n", "b": None, "sub/b": None}),
    Case(name="message_names_a_file_beyond_the_code_page_in_utf8", args=["{dir}/\u03a9\u03bc\u03ad\u03b3\u03b1.tmpl"],
         stderr=read_mode("{dir}/\u03a9\u03bc\u03ad\u03b3\u03b1.tmpl", NO_SUCH_FILE), status=255),
    Case(name="values_beyond_the_code_page_are_written_as_utf8", args=["{dir}/t", "{dir}/out"],
         files={"t": "A={%A%} \u00dc={%B%}\n".encode()}, env={**STRICT, "A": "caf\u00e9 \u03a9\u03bc\u03ad\u03b3\u03b1 \u65e5\u672c", "B": "\U0001f600"},
         stdout=b"\n", after={"out": "A=caf\u00e9 \u03a9\u03bc\u03ad\u03b3\u03b1 \u65e5\u672c \u00dc=\U0001f600\n".encode()}),
    # A folder whose name leaves the code page, such as a user's profile.
    *[Case(name=f"{mode}_in_a_folder_beyond_the_code_page", args=args,
           files={"\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/t": b"{%A%}\n",
                  "\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/out": b"old\n"},
           env={**env, "A": "alpha"}, stdout=b"\n",
           after={"\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/" + changed: b"alpha\n"})
      for mode, args, env, changed in [
          ("strict_replacement", ["{dir}/\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/t",
                                  "{dir}/\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/out"], STRICT, "out"),
          ("in_place_patch", ["{dir}/\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/t",
                              "{dir}/\u0394\u03b7\u03bc\u03ae\u03c4\u03c1\u03b7\u03c2/t"], {}, "t"),
      ]],
    # A path longer than Windows' 260 characters without "\\?\".
    Case(name="path_longer_than_260_characters_is_read_and_replaced",
         args=["{dir}/" + LONG_PATH + "/t", "{dir}/" + LONG_PATH + "/out"],
         files={LONG_PATH + "/t": b"{%A%}\n", LONG_PATH + "/out": b"old\n"}, env={**STRICT, "A": "alpha"},
         stdout=b"\n", after={LONG_PATH + "/out": b"alpha\n"}),

    # A template saved as UTF-16 is refused before any output changes.
    *[Case(name=f"utf16_template_{order}_is_refused_before_the_output_is_emptied", args=["{dir}/t", "{dir}/out"],
           files={"t": mark + "{%A%}\n".encode(encoding), "out": b"old"}, env={"A": "alpha"},
           stderr=b"Couldn't read {dir}/t: it is UTF-16; save it as UTF-8\n", status=255, after={"out": b"old"})
      for order, mark, encoding in [("little_endian", b"\xff\xfe", "utf-16-le"), ("big_endian", b"\xfe\xff", "utf-16-be")]],
    Case(name="utf16_template_from_standard_input_is_refused", args=["-"], stdin_from="input",
         files={"input": b"\xff\xfe{\0"}, stderr=b"Couldn't read standard input: it is UTF-16; save it as UTF-8\n",
         status=255),
    # Only the two-byte mark: a UTF-8 mark passes through, and text that
    # begins with one of its bytes is text.
    Case(name="template_beginning_like_a_byte_order_mark_is_text", args=["{dir}/t"],
         files={"t": b"\xff{%A%}\xfe\xfe\n"}, env={"A": "alpha"}, stdout=b"\xffalpha\xfe\xfe\n"),
    Case(name="utf8_byte_order_mark_passes_through", args=["{dir}/t"],
         files={"t": b"\xef\xbb\xbf{%A%}\n"}, env={"A": "alpha"}, stdout=b"\xef\xbb\xbfalpha\n"),
    Case(name="a_single_byte_of_a_mark_is_the_whole_template", args=["{dir}/t"], files={"t": b"\xff"},
         stdout=b"\xff"),
    # Many templates in one call: --to renders each operand, a template or
    # a directory of them, into one directory.
    Case(name="to_renders_a_tree_as_the_web_servers_image_lays_it_out", platforms=["posix"],
         args=["--to", "{dir}/conf.d", "{dir}/templates"], dirs=["conf.d"],
         files={"templates/default.conf.template": b"listen {%PORT%};\n",
                "templates/sites/api.conf.template": b"server_name {%HOST%};\n",
                "templates/sites/a.b.conf.template": b"b\n", "templates/README": b"not a template\n",
                "conf.d/old.conf": b"left alone\n"},
         env={"PORT": "8080", "HOST": "api.example"},
         after={"conf.d/default.conf": b"listen 8080;\n", "conf.d/sites/api.conf": b"server_name api.example;\n"},
         tree={"conf.d": ["default.conf", "old.conf", "sites", "sites/a.b.conf", "sites/api.conf"]}),
    # A mounted configuration volume: each file twice, in a "..2027..."
    # directory and through links; a link to a directory is not entered.
    Case(name="to_renders_a_configuration_volume_through_its_links_once", platforms=["posix"],
         args=["-t", "{dir}/out", "{dir}/volume"], dirs=["out"],
         files={"volume/..2027_01_02_13_00_00.1/app.conf.template": b"a={%A%}\n"},
         links={"volume/..data": "..2027_01_02_13_00_00.1", "volume/app.conf.template": "..data/app.conf.template",
                "volume/again": "..data"},
         env={"A": "alpha"}, after={"out/app.conf": b"a=alpha\n"}, tree={"out": ["app.conf"]}),
    Case(name="to_renders_file_operands_by_their_base_names_with_another_suffix", platforms=["posix"],
         args=["--suffix=.tmpl", "{dir}/a/x.conf.tmpl", "{dir}/b/y.tmpl", "--to={dir}/out/"], dirs=["out"],
         files={"a/x.conf.tmpl": b"{%A%}\n", "b/y.tmpl": b"y\n"}, env={"A": "alpha"},
         tree={"out": ["x.conf", "y"]}, after={"out/x.conf": b"alpha\n", "out/y": b"y\n"}),
    Case(name="to_without_strict_renders_the_rest_after_a_failure", platforms=["posix"],
         args=["--to", "{dir}/out", "{dir}/t"], dirs=["out/b"],
         files={"t/a.template": b"a\n", "t/b.template": b"b\n", "t/c.template": b"c {%C%}\n"},
         stderr=write_mode("{dir}/out/b", b"Is a directory"), status=255,
         after={"out/a": b"a\n", "out/c": b"c [%C%]\n"}, tree={"out": ["a", "b", "c"]}),
    # Strict: nothing changes unless every template expanded; each one's
    # faults are told with its path, and subdirectories made are removed.
    Case(name="to_strict_changes_nothing_when_one_template_fails", platforms=["posix"],
         args=["-s", "--to", "{dir}/out", "{dir}/t"],
         files={"t/a.template": b"a={%A%}\n", "t/b.template": b"b={%B%}\n{%C}\n",
                "t/new/c.template": b"c\n", "out/a": b"old a\n"},
         env={"A": "alpha"},
         stderr=missing(b"B", b"not set", at=b"{dir}/t/b.template:1")
                + gap(b"{dir}/t/b.template:2", b'{%C} ("}" inside the name)'),
         status=255, after={"out/a": b"old a\n"}, tree={"out": ["a"]}),
    Case(name="to_strict_installs_every_output_when_all_expand", platforms=["posix"],
         args=["-s", "--to", "{dir}/out", "{dir}/t"],
         files={"t/a.template": b"a={%A%}\n", "t/new/c.template": b"c\n", "out/a": b"old a\n"},
         env={"A": "alpha"}, after={"out/a": b"a=alpha\n", "out/new/c": b"c\n"}, tree={"out": ["a", "new", "new/c"]}),
    # Refused before anything is written.
    *[Case(name=f"to_refuses_{name}", platforms=["posix"], args=args, files=files, dirs=["out"],
           stderr=line, status=255, tree={"out": []})
      for name, args, files, line in [
          ("list", ["--to", "{dir}/out", "-l", "{dir}/t.template"], {"t.template": b"x"},
           b"Couldn't use option --list (not with --to)\n"),
          ("suffix_without_to", ["--suffix=.t", "{dir}/t.template"], {"t.template": b"x"},
           b"Couldn't use option --suffix (only with --to)\n"),
          ("standard_input", ["--to", "{dir}/out", "-"], {},
           b"Couldn't use option --to (its operands are files: not -)\n"),
          ("a_directory_that_is_not_there", ["--to", "{dir}/nowhere", "{dir}/t.template"], {"t.template": b"x"},
           write_mode("{dir}/nowhere", NO_SUCH_FILE)),
          ("a_file_without_the_suffix", ["--to", "{dir}/out", "{dir}/a.template", "{dir}/t"],
           {"a.template": b"a", "t": b"x"},
           b"Couldn't render {dir}/t (its name does not end with the templates' suffix)\n"),
          ("two_templates_for_one_output", ["--to", "{dir}/out", "{dir}/one", "{dir}/two/a.template"],
           {"one/a.template": b"1", "two/a.template": b"2"},
           b"Couldn't write {dir}/out/a: two templates are rendered to it\n"),
          ("no_operand", ["--to", "{dir}/out"], {}, USAGE),
      ]],
    # Standard error on one of the run's files, a template found in a
    # directory or an output there already: nothing is written, the banner
    # included, even when planning stops at a later operand.
    *[Case(name=f"to_with_standard_error_on_{name}_writes_nothing", platforms=["posix"],
           args=strict + ["--to", "{dir}/out", "{dir}/t"] + more, files={"t/a.template": b"a\n", "out/a": b"old\n"},
           stderr_to=(on, "append"), status=255, after={"t/a.template": b"a\n", "out/a": b"old\n"},
           tree={"out": ["a"]})
      for name, strict, more, on in [("a_template", [], [], "t/a.template"),
                                     ("a_template_before_an_operand_not_there", [], ["{dir}/nosuch"], "t/a.template"),
                                     ("an_output", ["-s"], [], "out/a")]],
    # Subdirectories are made through links as the two-operand form follows
    # them: not through another user's link in a shared sticky directory.
    Case(name="to_makes_no_directory_through_a_link_planted_by_another_user_in_a_sticky_directory", root=True,
         platforms=["posix"], dir_mode=0o1777, args=["--to", "{dir}", "{dir}/t"],
         files={"t/sub/deep/x.template": b"x\n"}, dirs=["private"], modes={"private": 0o700},
         user_links={"sub": "private"}, stderr=write_mode("{dir}/sub/deep/x", DENIED), status=255,
         tree={"private": []}, still_links=["sub"]),
    *[Case(name=f"to_refuses_two_templates_for_one_output_under_two_names{suffix}", platforms=["posix"],
           args=["--to", "{dir}/out", "{dir}/t"], links={"out/sub": "other"}, dirs=["out/other"],
           files={f"t/other/{below}.template": b"2\n", f"t/sub/{below}.template": b"1\n", **existing},
           stderr=b"Couldn't write {dir}/out/other/%s: two templates are rendered to it\n" % below.encode(),
           status=255, after=existing, tree={"out/other": sorted(existing_tree)})
      for suffix, below, existing, existing_tree in [
          ("", "x", {"out/other/x": b"old\n"}, ["x"]),
          # Not there yet, nor the directory that is to hold it.
          ("_before_either_is_there", "new/x", {}, []),
      ]],
    Case(name="to_refuses_an_output_that_is_one_of_the_templates", platforms=["posix"],
         args=["--to", "{dir}/t", "{dir}/t"], files={"t/x.template": b"y", "t/x.template.template": b"z"},
         stderr=b"Couldn't write {dir}/t/x.template: it is one of the templates\n", status=255,
         after={"t/x.template": b"y"}, tree={"t": ["x.template", "x.template.template"]}),
    Case(name="to_is_refused_on_windows", platforms=["windows"], args=["--to", "{dir}/out", "{dir}/t.template"],
         files={"t.template": b"x"}, dirs=["out"], stderr=b"Couldn't use option --to (not on Windows)\n", status=255,
         tree={"out": []}),
]


def substitute(text, directory):
    return text.replace("{dir}", directory)


def expected_stream(data, directory, options):
    """The bytes a row expects on a standard stream, its stand-ins filled."""
    text = substitute(data.decode("latin-1"), directory)
    return text.replace("{exe}", options.exe).replace("{version}", options.version).encode("latin-1")


def holds_in_order(data, pieces):
    """A failure unless `data` starts with the first piece and holds the
    others after it, in order."""
    at = 0
    for number, piece in enumerate(pieces):
        found = data.find(piece, at)
        if found == -1 or (number == 0 and found != 0):
            return [f"stdout: expected {shorten(piece)} {'at the start' if number == 0 else 'after ' + shorten(pieces[number - 1])}, got {shorten(data)}"]
        at = found + len(piece)
    return []


def lay_out(case, directory):
    for path in case.dirs:
        os.makedirs(os.path.join(directory, path), exist_ok=True)
    for path, content in case.files.items():
        full = os.path.join(directory, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as file:
            file.write(content)
    for path, target in case.links.items():
        os.symlink(target, os.path.join(directory, path))
    for path, target in case.hard_links.items():
        os.link(os.path.join(directory, target), os.path.join(directory, path))
    for path in case.fifos:
        os.mkfifo(os.path.join(directory, path))
    for path, (major, minor) in case.char_devices.items():
        os.mknod(os.path.join(directory, path), 0o666 | stat.S_IFCHR, os.makedev(major, minor))
    for path, target in case.user_links.items():
        os.symlink(target, os.path.join(directory, path))
        os.lchown(os.path.join(directory, path), USER_ID, USER_ID)
    for path, (uid, gid) in case.owners.items():
        os.chown(os.path.join(directory, path), uid, gid)
    for path, attributes in case.xattrs.items():
        for name, value in attributes.items():
            os.setxattr(os.path.join(directory, path), name, value)
    for path, mode in case.modes.items():
        os.chmod(os.path.join(directory, path), mode)
    for path, entries in case.file_acls.items():
        subprocess.run(["setfacl", "-m", entries, os.path.join(directory, path)], check=True)
    for path, entries in case.default_acls.items():
        subprocess.run(["setfacl", "-d", "-m", entries, os.path.join(directory, path)], check=True)
    if case.dir_mode is not None:
        os.chmod(directory, case.dir_mode)
    elif case.as_user:
        os.chown(directory, USER_ID, USER_ID)


def written_as(options, data):
    """The bytes that reach a file when the tool writes `data`."""
    if options.platform == "windows" and data is not None:
        return data.replace(b"\n", b"\r\n")
    return data


def standard_output_for(case, directory):
    """The file that a row sends standard output to, opened, or None."""
    if case.stdout_to is None:
        return None
    path, how = (case.stdout_to, "write") if isinstance(case.stdout_to, str) else case.stdout_to
    return open(os.path.join(directory, path), {"append": "ab", "readwrite": "r+b", "write": "wb"}[how])


def standard_input_for(case, directory):
    """The file that a row reads standard input from, opened, or None."""
    if case.stdin_from is None:
        return None
    path, how = (case.stdin_from, "read") if isinstance(case.stdin_from, str) else case.stdin_from
    return open(os.path.join(directory, path), "ab" if how == "write" else "rb")


class WineDidNotStart(Exception):
    """A run under Wine that ended with status 1 and wrote nothing: the tool
    fails only with 255, so Wine gave up before the program began (seen
    once in hundreds of runs on a loaded machine)."""


def run_case_under_wine(case, options):
    """A row run again, in a fresh directory, when Wine did not start the
    program; a second such run is the row's failure."""
    try:
        return run_case(case, options)
    except WineDidNotStart:
        print(f"note {case.name}: Wine did not start the program; the row runs once more")
    try:
        return run_case(case, options)
    except WineDidNotStart:
        return ["status 1 with nothing written, twice: Wine did not start the program"]


def run_case(case, options):
    case = case.for_platform(options.platform)
    if case.root and os.geteuid() != 0:
        return [], "needs root"
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-cli-") as directory:
        # Another user must be able to reach the row's files.
        os.chmod(directory, 0o755)
        lay_out(case, directory)
        environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
        environment.update({name: substitute(value, directory) for name, value in case.env.items()})
        command = options.launcher + [options.binary] + [substitute(a, directory) for a in case.args]
        if case.as_user:
            groups = ["--groups=" + ",".join(map(str, case.user_groups))] if case.user_groups else ["--clear-groups"]
            command = AS_USER[:-1] + groups + command
        stdout_file = standard_output_for(case, directory)
        stdin_file = standard_input_for(case, directory)
        stderr_file = None
        if case.stderr_to is not None:
            path, how = case.stderr_to
            stderr_file = open(os.path.join(directory, path), {"append": "ab", "readwrite": "r+b"}[how])

        def set_up_streams():
            if stdin_file:
                os.dup2(stdin_file.fileno(), 0)
            if stderr_file:
                os.dup2(stderr_file.fileno(), 2)
        try:
            result = run_tool(command, environment, cwd=directory, stdout_file=stdout_file,
                              close_stdin=case.close_stdin, close_stdout=case.close_stdout, timeout=case.timeout,
                              prepare=set_up_streams if stdin_file or stderr_file else None)
        finally:
            for file in (stdout_file, stdin_file, stderr_file):
                if file:
                    file.close()
        if result is None:
            return ["the run did not end"], None
        if options.platform == "windows" and (result.returncode, result.stdout, result.stderr) == (1, b"", b""):
            raise WineDidNotStart()
        # Standard error sent to a file leaves nothing on the captured one.
        shows_banner = case.banner and case.stderr_to is None
        expected_stderr = ((banner(options.version) if shows_banner else b"")
                           + expected_stream(case.stderr, directory, options))
        failures += mismatches([("status", case.status, result.returncode),
                                ("stderr", written_as(options, expected_stderr), result.stderr)])
        if case.stdout_holds is None:
            failures += mismatches([("stdout", written_as(options, expected_stream(case.stdout, directory, options)),
                                     result.stdout)])
        else:
            failures += holds_in_order(result.stdout, [written_as(options, expected_stream(piece, directory, options))
                                                       for piece in case.stdout_holds])
        failures += mismatches((f"file {path}", written_as(options, expected), contents(os.path.join(directory, path)))
                               for path, expected in case.after.items())
        for path, expected in case.tree.items():
            below = os.path.join(directory, path)
            found = sorted(os.path.relpath(os.path.join(top, name), below)
                           for top, names, files in os.walk(below) for name in names + files)
            if found != expected:
                failures.append(f"below {path}: {found}, expected {expected}")
        for path, mode in case.modes.items():
            actual = stat.S_IMODE(os.stat(os.path.join(directory, path)).st_mode)
            if actual != mode:
                failures.append(f"file {path}: mode {oct(actual)}, expected {oct(mode)}")
        for path, attributes in case.xattrs.items():
            for name, value in attributes.items():
                try:
                    actual = os.getxattr(os.path.join(directory, path), name)
                except OSError:
                    actual = None
                if actual != value:
                    failures.append(f"file {path}: attribute {name} is {actual!r}, expected {value!r}")
        for path, owner in {**case.owners, **case.owners_after}.items():
            status = os.stat(os.path.join(directory, path))
            if (status.st_uid, status.st_gid) != owner:
                failures.append(f"file {path}: owner {(status.st_uid, status.st_gid)}, expected {owner}")
        for path, expected in case.acls.items():
            listed = subprocess.run(["getfacl", "-cpEn", os.path.join(directory, path)], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True).stdout
            actual = ",".join(line for line in listed.splitlines() if line)
            if actual != expected:
                failures.append(f"file {path}: ACL {actual}, expected {expected}")
        for path, is_kind in [(p, stat.S_ISFIFO) for p in case.fifos] + \
                [(p, stat.S_ISCHR) for p in case.char_devices]:
            if not is_kind(os.lstat(os.path.join(directory, path)).st_mode):
                failures.append(f"file {path} was replaced by another kind of file")
        leftovers = leftover_temporaries(directory)
        if leftovers:
            failures.append(f"temporary files left behind: {leftovers}")
        for path in case.still_links:
            if not os.path.islink(os.path.join(directory, path)):
                failures.append(f"file {path} is no longer a symbolic link")
    return failures, None


def streaming_failures(options, template="/dev/stdin"):
    """A line fed through a pipe comes out before the next line is written."""
    environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
    environment["A"] = "alpha"
    process = subprocess.Popen(options.launcher + [options.binary, template], env=environment,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    failures = []
    try:
        for number in range(3):
            process.stdin.write(b"line %d {%%A%%}\n" % number)
            process.stdin.flush()
            expected = b"line %d alpha\n" % number
            got = read_exactly(process.stdout, len(expected), timeout=30)
            if got != expected:
                failures.append(f"line {number}: expected {expected!r} before more input, got {got!r}")
                break
    finally:
        process.stdin.close()
        process.wait(timeout=30)
    return failures


def to_install_failure_failures(options):
    """A strict --to run whose second output is replaced by someone else
    while its template is still being read fails installing it, and takes
    back the first output it had installed: the file it replaced returns,
    or the name it took is free again."""
    failures = []
    for first_existed in (True, False):
        failures += [f"first output {'replaced' if first_existed else 'new'}: {failure}"
                     for failure in to_install_failure_round(options, first_existed)]
    return failures


def to_install_failure_round(options, first_existed):
    failures = []
    environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
    environment["A"] = "alpha"
    with tempfile.TemporaryDirectory() as directory:
        for name, text in [("a.template", b"a={%A%}\n"), ("out/b", b"old b\n")] + [("out/a", b"old a\n")] * first_existed:
            os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
            with open(os.path.join(directory, name), "wb") as file:
                file.write(text)
        fifo = os.path.join(directory, "b.template")
        os.mkfifo(fifo)
        process = subprocess.Popen(options.launcher + [options.binary, "-s", "--to", directory + "/out",
                                                       directory + "/a.template", fifo],
                                   env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        # The open returns once the second template's run reads it: its
        # output is locked and its new file open by then.
        with open(fifo, "wb") as writer:
            swapped = os.path.join(directory, "swapped")
            with open(swapped, "wb") as file:
                file.write(b"swapped\n")
            os.rename(swapped, os.path.join(directory, "out/b"))
            writer.write(b"b={%A%}\n")
        stdout, stderr = process.communicate(timeout=60)
        failures += mismatches([
            ("status", 255, process.returncode), ("stdout", b"", stdout),
            ("stderr", banner(options.version) + b"Couldn't write " + directory.encode()
             + b"/out/b: another file took its place meanwhile\n", stderr),
            ("out/a", b"old a\n" if first_existed else None, contents(os.path.join(directory, "out/a"))),
            ("out/b", b"swapped\n", contents(os.path.join(directory, "out/b"))),
            ("out", ["a", "b"] if first_existed else ["b"], sorted(os.listdir(os.path.join(directory, "out"))))])
    return failures


def to_signal_failures(options):
    """SIGTERM to a strict --to run's processes, or to the first alone, while
    a template is still being read (a FIFO), and once its first output is
    installed while another waits for a lock to install (a file the user
    may only write is locked at the end): no output changes, the
    subdirectory it made is removed, and no temporary file stays."""
    failures = []
    for installing in (True, False):
        for group in (True, False):
            failures += [f"{'installing' if installing else 'reading'}, {'all' if group else 'the first'}: {failure}"
                         for failure in to_signal_round(options, installing, group)]
    return failures


def to_signal_round(options, installing, group):
    import fcntl
    import signal
    import time
    environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
    environment["A"] = "alpha"
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        for name, text in [("t/a.template", b"a={%A%}\n"), ("t/b.template", b"b={%A%}\n"),
                           ("t/new/c.template", b"c\n"), ("out/a", b"old a\n"), ("out/b", b"old b\n")]:
            os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
            with open(os.path.join(directory, name), "wb") as file:
                file.write(text)
        os.mkfifo(os.path.join(directory, "z.template"))
        os.chmod(os.path.join(directory, "out/b"), 0o200)
        for path in ("out", "out/a", "out/b", "z.template"):
            os.chown(os.path.join(directory, path), USER_ID, USER_ID)
        operands = ["t"] if installing else ["t", "z.template"]
        with open(os.path.join(directory, "out/b"), "rb") as held:
            if installing:
                fcntl.flock(held, fcntl.LOCK_EX)
            process = subprocess.Popen(AS_USER + options.launcher + [options.binary, "-s", "--to", "out"] + operands,
                                       cwd=directory, env=environment, start_new_session=True,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and (
                    contents(os.path.join(directory, "out/a")) == b"old a\n" if installing
                    else not any(name.startswith(".envfill-") for name in os.listdir(os.path.join(directory, "out")))):
                time.sleep(0.01)
            if group:
                os.killpg(process.pid, signal.SIGTERM)
            else:
                process.send_signal(signal.SIGTERM)
            fcntl.flock(held, fcntl.LOCK_UN)
            process.wait(timeout=30)
        # A rendering that installed goes on until it has its lock, and
        # then takes back what it installed.
        expected = {"out/a": b"old a\n", "out/b": b"old b\n"}
        deadline = time.monotonic() + 15
        while True:
            found = {path: contents(os.path.join(directory, path)) for path in expected}
            names = sorted(os.listdir(os.path.join(directory, "out")))
            if (found, names) == (expected, ["a", "b"]) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        return mismatches([("outputs", expected, found), ("out", ["a", "b"], names)])


def to_opposite_orders_failures(options):
    """Two strict --to runs over the same two outputs, their operands in
    opposite orders, each holding the lock of its first output while its
    template is read (a FIFO, written once both runs have begun, or after
    a second): they lock in one order and follow one another, and both
    succeed, instead of each waiting on the other's lock until both fail."""
    import threading
    import time
    environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
    with tempfile.TemporaryDirectory() as directory:
        os.makedirs(os.path.join(directory, "out"))
        for name in ("a", "b"):
            with open(os.path.join(directory, "out", name), "wb") as file:
                file.write(b"old\n")
        runs = ("one", "two")
        for run in runs:
            os.makedirs(os.path.join(directory, run))
            for name in ("a", "b"):
                os.mkfifo(os.path.join(directory, run, name + ".template"))
        reading = {run: threading.Event() for run in runs}
        both_read = threading.Event()
        finished = threading.Event()

        def feed(run, name):
            fifo = os.path.join(directory, run, name + ".template")
            while not finished.is_set():
                try:
                    descriptor = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    time.sleep(0.01)
            else:
                return
            reading[run].set()
            both_read.wait(timeout=1)
            os.set_blocking(descriptor, True)
            os.write(descriptor, f"{name}={run}\n".encode())
            os.close(descriptor)

        feeders = [threading.Thread(target=feed, args=(run, name)) for run in runs for name in ("a", "b")]
        for feeder in feeders:
            feeder.start()
        processes = [subprocess.Popen(options.launcher + [options.binary, "-q", "-s", "--to", "out"]
                                      + [f"{run}/{name}.template" for name in order],
                                      cwd=directory, env=environment, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                     for run, order in zip(runs, (("a", "b"), ("b", "a")))]
        for run in runs:
            reading[run].wait(timeout=1)
        both_read.set()
        results = [process.communicate(timeout=60) for process in processes]
        finished.set()
        for feeder in feeders:
            feeder.join(timeout=60)
        outputs = tuple(contents(os.path.join(directory, "out", name)) for name in ("a", "b"))
        failures = mismatches([(f"run {run}", (0, b""), (process.returncode, result[1]))
                               for run, process, result in zip(runs, processes, results)])
        if outputs not in [(b"a=%s\n" % run.encode(), b"b=%s\n" % run.encode()) for run in runs]:
            failures.append(f"outputs mixed: {outputs}")
        return failures


def to_deep_tree_failures(options):
    """A tree as deep as a path can name (2,000 levels, 4 KB of path) is
    walked on a stack of 200 KiB."""
    import resource
    # Removing the tree afterwards recurses once a level.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))
    environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
    with tempfile.TemporaryDirectory() as directory:
        deepest = os.path.join(directory, "t")
        os.mkdir(deepest)
        descriptor = os.open(deepest, os.O_RDONLY)
        for _ in range(2000):
            os.mkdir("d", dir_fd=descriptor)
            below = os.open("d", os.O_RDONLY, dir_fd=descriptor)
            os.close(descriptor)
            descriptor = below
        with open(os.open("x.template", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=descriptor), "wb") as file:
            file.write(b"x\n")
        os.close(descriptor)
        os.mkdir(os.path.join(directory, "out"))

        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (200 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        result = run_tool(options.launcher + [options.binary, "-q", "--to", "out", "t"], environment, cwd=directory,
                          prepare=small_stack)
        rendered = "/".join([directory, "out"] + ["d"] * 2000 + ["x"])
        return mismatches([("status", 0, result.returncode), ("stderr", b"", result.stderr),
                           ("out/d/.../x", b"x\n", contents(rendered))])


PIPE_DEFAULT = 64 * 1024
PIPE_GROWN = 1024 * 1024


def pipe_size_failures(options):
    """The pipe the output goes to is grown to 1 MiB, both for standard output
    and for a named FIFO; the text still arrives whole."""
    import fcntl
    failures = []
    environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
    environment["A"] = "alpha"
    # name, output named as a FIFO
    rows = [("standard output", False), ("named FIFO", True)]
    for name, named_fifo in rows:
        with tempfile.TemporaryDirectory() as directory:
            template = os.path.join(directory, "template")
            with open(template, "wb") as stream:
                stream.write(b"x={%A%}\n")
            if named_fifo:
                fifo = os.path.join(directory, "fifo")
                os.mkfifo(fifo)
                # Open for both ends so that the tool's open finds a reader.
                reader = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
                writer = None
                arguments, stdout = [template, fifo], subprocess.DEVNULL
            else:
                reader, writer = os.pipe()
                arguments, stdout = [template], writer
            try:
                fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, PIPE_DEFAULT)
                result = subprocess.run(options.launcher + [options.binary] + arguments, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)
                got_size = fcntl.fcntl(reader, fcntl.F_GETPIPE_SZ)
                # This end's writer is still open here: a run that wrote
                # nothing must fail the row, not leave the read waiting.
                os.set_blocking(reader, False)
                try:
                    got_text = os.read(reader, 4096)
                except BlockingIOError:
                    got_text = b""
            finally:
                os.close(reader)
                if writer is not None:
                    os.close(writer)
            if result.returncode != 0 or got_text != b"x=alpha\n":
                failures.append(f"{name}: status {result.returncode}, output {got_text!r}")
            if got_size != PIPE_GROWN:
                failures.append(f"{name}: the pipe holds {got_size} bytes after the run, expected {PIPE_GROWN}")
    return failures


def read_exactly(stream, count, timeout):
    import select
    data = b""
    while len(data) < count:
        ready, _, _ = select.select([stream], [], [], timeout)
        if not ready:
            break
        piece = os.read(stream.fileno(), count - len(data))
        if not piece:
            break
        data += piece
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--launcher", default="", help="command that runs the binary, e.g. valgrind")
    parser.add_argument("--platform", default="posix", choices=["posix", "windows"])
    parser.add_argument("--pass-env", default="", help="variables passed through to the tool")
    parser.add_argument("-k", dest="pattern", default="", help="run only rows whose name holds this")
    options = parser.parse_args()
    options.launcher = shlex.split(options.launcher)
    options.pass_env = [name for name in options.pass_env.split(",") if name]
    options.binary = os.path.abspath(options.binary)
    options.exe = os.path.realpath(options.binary)
    if options.platform == "windows" and options.exe.startswith("/"):
        # Wine shows the Unix root as drive Z:, and the path as it was given.
        options.exe = "Z:" + options.binary.replace("/", "\\")

    rows = [case for case in CASES if options.platform in case.platforms]
    run = run_case_under_wine if options.platform == "windows" else run_case
    runs = [(case.name, lambda case=case: run(case, options)) for case in rows]
    if options.platform == "posix":
        runs.append(("pipe_input_is_expanded_line_by_line", lambda: streaming_failures(options)))
        runs.append(("pipe_input_as_dash_is_expanded_line_by_line", lambda: streaming_failures(options, "-")))
        if sys.platform.startswith("linux"):
            runs.append(("output_pipe_is_grown", lambda: pipe_size_failures(options)))
            runs.append(("to_strict_takes_back_what_it_installed_when_a_later_install_fails",
                         lambda: to_install_failure_failures(options)))
            runs.append(("to_walks_a_tree_as_deep_as_a_path_on_a_small_stack", lambda: to_deep_tree_failures(options)))
            runs.append(("to_strict_runs_in_opposite_orders_follow_one_another",
                         lambda: to_opposite_orders_failures(options)))
            if os.geteuid() == 0:
                runs.append(("to_strict_ended_by_a_signal_changes_nothing",
                             lambda: to_signal_failures(options)))
    return run_rows(runs, options.pattern)

if __name__ == "__main__":
    sys.exit(main())
