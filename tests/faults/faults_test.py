#!/usr/bin/env python3
"""Runs the envfill binary while the system fails it: a read or a write that
fails part way through (injected by the preloaded fault shim), a failed
fsync, close or rename while patching in place, a signal in the middle of a
run, a full device, a full small file system, and a reader that goes away.
Every row checks the message, the exit status, and what was left on disk:
a failure is never reported as success, output already written is a true
beginning of the expansion, and a template patched in place is either
replaced whole or left exactly as it was, with no temporary file behind.

    faults_test.py --binary build/envfill --shim libenvfill_fault_shim.so --version 1.0.0 [-k PATTERN]
"""
import argparse
import fcntl
import os
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import typing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import (banner, contents, empty, leftover_temporaries, mismatches, run_rows,  # noqa: E402
                     run_tool, typed_row)

# About 1.7 MB: several read blocks and several write blocks.
TEMPLATE = b"".join(b"line %05d {%%A%%} and {%%Z%%}\n" % number for number in range(60000))
EXPANDED = TEMPLATE.replace(b"{%A%}", b"alpha").replace(b"{%Z%}", b"[%Z%]")
SMALL = b"x {%A%}\n"
SMALL_EXPANDED = b"x alpha\n"

# What a file, or standard output, must hold after a row's run:
#   "whole"   the whole expansion       "original"  the template unchanged
#   "part"    a true beginning of the expansion that ends at a line end
#   "prefix"  a true beginning of the expansion: expanded from a file, the
#             output goes out in whole write blocks, which end anywhere
#   "empty"   nothing                     "absent"    no such file
Holding = typing.Literal["whole", "original", "part", "prefix", "empty", "absent"]


# A row of the table. A key that is not a field here, or a value of another
# type, makes the table refuse to run.
@typed_row
class Case:
    name: str
    # "t" is the template, "out" the output, both in the row's directory;
    # "t t" patches in place.
    args: list[typing.Literal["t", "out"]]
    template: bytes = TEMPLATE
    # For the shim: comma-separated "call:N:action".
    fault: typing.Optional[str] = None
    env: dict[str, str] = empty()
    # Expected: status (a negative number: killed by that signal), message
    # after the banner, standard output (its bytes, or what it must hold),
    # and what the output file, or the template when patched in place, must
    # hold afterwards (None: not checked).
    status: int = 0
    stderr: bytes = b""
    stdout: typing.Union[bytes, Holding] = b""
    out: typing.Optional[Holding] = None
    # Signals ignored when the tool starts, as nohup and a script's
    # background jobs do.
    ignored: list[int] = empty(list)
    # Bytes, as `ulimit -f` sets.
    file_size_limit: typing.Optional[int] = None
    # Open descriptors, as `ulimit -n` sets.
    descriptor_limit: typing.Optional[int] = None
    # Standard output: a pipe whose reader has gone, a file such as
    # /dev/full, or closed.
    stdout_without_reader: bool = False
    stdout_path: typing.Optional[str] = None
    close_stdout: bool = False
    # SIGKILL leaves the tool's temporary file behind.
    leaves_temporary: bool = False


# The system's reasons, which end every message about a file that could
# not be opened, read, written or replaced.
EIO = b"Input/output error"
ENOSPC = b"No space left on device"
EDQUOT = b"Disk quota exceeded"
EPIPE = b"Broken pipe"
EFBIG = b"File too large"
EBADF = b"Bad file descriptor"
# The tool's own reason when a check finds another file than the one found.
REPLACED = b"another file took its place meanwhile"
# ... and when another process holds the target's lock for longer than a run
# waits.
LOCK_HELD = b"another process holds its lock"


def read_message(reason):
    return b"Couldn't read {dir}/t: " + reason + b"\n"


def write_message(reason):
    return b"Couldn't write {dir}/out: " + reason + b"\n"


def in_place_write_message(reason):
    return b"Couldn't write {dir}/t: " + reason + b"\n"


def stdout_message(reason):
    return b"Couldn't write standard output: " + reason + b"\n"


def held_stdout_message(reason):
    return b"Couldn't write standard output (held in a temporary file): " + reason + b"\n"


# A strict run whose every placeholder has a value, standard output held
# in a temporary file in the row's directory, so that the check for
# temporary files left behind looks where it would be.
STRICT_PASSING = dict(ENVFILL_STRICT="1", Z="[%Z%]", TMPDIR="{dir}")
# The row's directory and /tmp, both on file systems that make no unnamed
# files and keep no modes.
MODELESS_TEMPORARY_DIRECTORIES = "tmpfile:1:EOPNOTSUPP,create:1:modeless,tmpfile:2:EOPNOTSUPP,create:2:modeless"

CASES = [
    # Reading the template.
    Case(name="read_error_at_first_read", args=["t", "out"], fault="read:1:EIO",
         status=255, stderr=read_message(EIO), out="empty"),
    Case(name="read_error_in_the_middle", args=["t", "out"], fault="read:2:EIO",
         status=255, stderr=read_message(EIO), out="part"),
    # Every line was read and written; the failed read is still reported.
    # The tool reads 128 KiB blocks: the read after the last one fails.
    Case(name="read_error_at_end_of_input", args=["t", "out"], fault=f"read:{len(TEMPLATE) // (128 * 1024) + 2}:EIO",
         status=255, stderr=read_message(EIO), out="whole"),
    Case(name="interrupted_read_is_retried", args=["t", "out"], fault="read:2:EINTR",
         stdout=b"\n", out="whole"),
    Case(name="short_reads_lose_nothing", args=["t", "out"], fault="read:1:short,read:2:short,read:3:short",
         stdout=b"\n", out="whole"),

    # Writing the output.
    Case(name="write_error_in_the_middle", args=["t", "out"], fault="write:2:EIO",
         status=255, stderr=write_message(EIO), out="prefix"),
    Case(name="no_space_at_first_write", args=["t", "out"], fault="write:1:ENOSPC",
         status=255, stderr=write_message(ENOSPC), out="empty"),
    Case(name="quota_exceeded_at_third_write", args=["t", "out"], fault="write:3:EDQUOT",
         status=255, stderr=write_message(EDQUOT), out="prefix"),
    Case(name="interrupted_write_is_retried", args=["t", "out"], fault="write:1:EINTR",
         stdout=b"\n", out="whole"),
    Case(name="short_writes_lose_nothing", args=["t", "out"], fault="write:1:short,write:2:short",
         stdout=b"\n", out="whole"),
    Case(name="failed_close_of_the_output", args=["t", "out"], fault="close:2:EIO",
         status=255, stderr=write_message(EIO), out="whole"),
    Case(name="failed_final_line_end", args=["t", "out"], template=SMALL, fault="write:2:EIO",
         status=255, stderr=stdout_message(EIO), out="whole"),
    Case(name="write_error_on_standard_output", args=["t"], fault="write:2:EIO",
         status=255, stderr=stdout_message(EIO), stdout="prefix"),
    Case(name="broken_pipe_error_on_standard_output", args=["t"], fault="write:1:EPIPE",
         status=255, stderr=stdout_message(EPIPE), stdout="empty"),

    # Too few descriptors to walk the template's name after the output's:
    # the output, the template itself, is left as it was.
    Case(name="template_name_walked_without_a_free_descriptor_leaves_its_output_as_it_was", args=["t", "t"],
         template=SMALL, descriptor_limit=6, status=255,
         stderr=b"Couldn't open {dir}/t (read mode): Too many open files\n", out="original"),

    # Patching in place: the template is replaced whole or not at all. The
    # final line end follows the replacement once it is in place, so a run
    # that fails to install it writes nothing to standard output.
    Case(name="in_place_read_error", args=["t", "t"], fault="read:2:EIO",
         status=255, stderr=read_message(EIO), out="original"),
    Case(name="in_place_write_error", args=["t", "t"], fault="write:2:ENOSPC",
         status=255, stderr=in_place_write_message(ENOSPC), out="original"),
    Case(name="in_place_failed_fsync", args=["t", "t"], fault="fsync:1:EIO",
         status=255, stderr=in_place_write_message(EIO), out="original"),
    Case(name="in_place_failed_close", args=["t", "t"], fault="close:2:EIO",
         status=255, stderr=in_place_write_message(EIO), out="original"),
    Case(name="in_place_failed_rename", args=["t", "t"], fault="rename:1:EIO",
         status=255, stderr=in_place_write_message(EIO), out="original"),
    # A list of extended attributes too long to be handed over cannot be
    # copied: the run fails rather than drop them, the access ACL with them.
    Case(name="in_place_attribute_list_too_long_to_read", args=["t", "t"], fault="listxattr:1:E2BIG",
         status=255, stderr=in_place_write_message(b"Argument list too long"), out="original"),
    Case(name="in_place_terminated", args=["t", "t"], fault="read:2:SIGTERM",
         status=-signal.SIGTERM, out="original"),
    Case(name="in_place_interrupted", args=["t", "t"], fault="read:3:SIGINT",
         status=-signal.SIGINT, out="original"),
    Case(name="in_place_hung_up", args=["t", "t"], fault="write:1:SIGHUP",
         status=-signal.SIGHUP, out="original"),
    # SIGKILL cannot be caught: the template is still untouched, but the
    # temporary file stays behind.
    Case(name="in_place_killed_leaves_the_template_untouched", args=["t", "t"], fault="read:2:SIGKILL",
         status=-signal.SIGKILL, out="original", leaves_temporary=True),
    # A final line end that cannot be written takes back the replacement
    # just put in place, so that a run that reports a failure has changed
    # nothing.
    Case(name="in_place_failed_final_line_end", args=["t", "t"], template=SMALL, fault="write:2:EIO",
         status=255, stderr=stdout_message(EIO), out="original"),
    Case(name="in_place_with_retried_faults", args=["t", "t"], fault="read:2:EINTR,write:1:short,write:2:EINTR",
         stdout=b"\n", out="whole"),
    # Every signal whose default action ends the process removes the new
    # file first.
    Case(name="in_place_alarm", args=["t", "t"], fault="read:2:SIGALRM",
         status=-signal.SIGALRM, out="original"),
    Case(name="in_place_user_signal", args=["t", "t"], fault="read:2:SIGUSR1",
         status=-signal.SIGUSR1, out="original"),
    # A signal ignored at the start stays ignored.
    Case(name="in_place_hang_up_ignored_at_start", args=["t", "t"], fault="write:1:SIGHUP",
         ignored=[signal.SIGHUP], stdout=b"\n", out="whole"),
    Case(name="in_place_interrupt_ignored_at_start", args=["t", "t"], fault="read:3:SIGINT",
         ignored=[signal.SIGINT], stdout=b"\n", out="whole"),
    # A write that SIGPIPE or SIGXFSZ would cut off is a reported failure.
    Case(name="in_place_final_line_end_to_a_pipe_without_reader", args=["t", "t"], stdout_without_reader=True,
         status=255, stderr=stdout_message(EPIPE), out="original"),
    Case(name="in_place_beyond_the_file_size_limit", args=["t", "t"], file_size_limit=64 * 1024,
         status=255, stderr=in_place_write_message(EFBIG), out="original"),

    # Strict mode writes a named output beside it and installs it only on
    # success: whatever stops the run, there is no output file afterwards.
    # The template's {%Z%} is set here, so that only the fault fails the run.
    Case(name="strict_output_write_error", args=["t", "out"], env=dict(ENVFILL_STRICT="1", Z="[%Z%]"),
         fault="write:2:ENOSPC", status=255, stderr=write_message(ENOSPC), out="absent"),
    # A file system that can neither rename without replacing nor link
    # (exFAT): a new output still takes its name.
    Case(name="strict_new_output_without_exclusive_renames_or_links", args=["t", "out"],
         env=dict(ENVFILL_STRICT="1", Z="[%Z%]"), fault="rename:1:EINVAL,link:1:EPERM", stdout=b"\n", out="whole"),
    # A strict run that fails writes nothing to standard output, not even
    # the line end, which comes once the output is in place.
    Case(name="strict_output_failed_rename", args=["t", "out"], env=dict(ENVFILL_STRICT="1", Z="[%Z%]"),
         fault="rename:1:EIO", status=255, stderr=write_message(EIO), out="absent"),
    Case(name="strict_output_failed_flush_to_disk", args=["t", "out"], env=dict(ENVFILL_STRICT="1", Z="[%Z%]"),
         fault="fsync:1:EIO", status=255, stderr=write_message(EIO), out="absent"),
    Case(name="strict_output_terminated", args=["t", "out"], env=dict(ENVFILL_STRICT="1"),
         fault="read:2:SIGTERM", status=-signal.SIGTERM, out="absent"),
    Case(name="strict_output_with_retried_faults", args=["t", "out"], env=dict(ENVFILL_STRICT="1", Z="[%Z%]"),
         fault="read:2:EINTR,write:1:short,write:2:EINTR", stdout=b"\n", out="whole"),
    Case(name="strict_output_beyond_the_file_size_limit", args=["t", "out"], env=dict(ENVFILL_STRICT="1", Z="[%Z%]"),
         file_size_limit=64 * 1024, status=255, stderr=write_message(EFBIG), out="absent"),
    # A line end that cannot be written after the output went in takes the
    # output back out.
    Case(name="strict_output_final_line_end_to_a_pipe_without_reader", args=["t", "out"],
         env=dict(ENVFILL_STRICT="1", Z="[%Z%]"), stdout_without_reader=True,
         status=255, stderr=stdout_message(EPIPE), out="absent"),
    # The names are told before the final line end, which then never comes.
    Case(name="strict_missing_names_on_full_standard_output", args=["t", "out"], env=dict(ENVFILL_STRICT="1"),
         stdout_path="/dev/full", status=255, stderr=b"{dir}/t:1: Couldn't fill {%Z%} (not set)\n", out="absent"),

    # Strict mode's standard output is held until the run has succeeded:
    # whatever stops it, nothing reaches standard output, and the temporary
    # file leaves no name behind.
    Case(name="strict_standard_output_held_write_error", args=["t"], env=STRICT_PASSING,
         fault="write:2:ENOSPC", status=255, stderr=held_stdout_message(ENOSPC), stdout="empty"),
    Case(name="strict_standard_output_held_beyond_the_file_size_limit", args=["t"], env=STRICT_PASSING,
         file_size_limit=64 * 1024, status=255, stderr=held_stdout_message(EFBIG), stdout="empty"),
    Case(name="strict_standard_output_terminated", args=["t"], env=STRICT_PASSING,
         fault="read:2:SIGTERM", status=-signal.SIGTERM, stdout="empty"),
    Case(name="strict_standard_output_read_error", args=["t"], env=STRICT_PASSING,
         fault="read:2:EIO", status=255, stderr=read_message(EIO), stdout="empty"),
    Case(name="strict_standard_output_with_retried_faults", args=["t"], env=STRICT_PASSING,
         fault="read:2:EINTR,write:1:short,write:2:EINTR", stdout="whole"),
    Case(name="strict_standard_output_on_full_device", args=["t"], env=STRICT_PASSING,
         stdout_path="/dev/full", status=255, stderr=stdout_message(ENOSPC)),
    Case(name="strict_standard_output_to_a_pipe_without_reader_dies_of_it", args=["t"], env=STRICT_PASSING,
         stdout_without_reader=True, status=-signal.SIGPIPE),
    # A TMPDIR that leads nowhere leaves /tmp. (Not a command-line row: a
    # launcher such as valgrind needs TMPDIR itself.)
    Case(name="strict_standard_output_held_in_tmp_when_the_setting_leads_nowhere", args=["t"],
         env={**STRICT_PASSING, "TMPDIR": "{dir}/missing"}, stdout="whole"),
    # Where the file system makes no unnamed files, the temporary file is
    # named, and removed at once: a signal in the middle finds no name.
    Case(name="strict_standard_output_where_unnamed_files_are_refused", args=["t"], env=STRICT_PASSING,
         fault="tmpfile:1:EOPNOTSUPP", stdout="whole"),
    # Where it makes no unnamed files and keeps no modes either (exFAT,
    # FUSE shown to all), a named file would be open to everyone while it
    # has its name: neither the row's directory nor /tmp is used, and the
    # text is held in memory.
    *[Case(name=f"strict_standard_output_held_in_memory_where_files_keep_no_modes{suffix}", args=["t"],
           env=STRICT_PASSING, fault=MODELESS_TEMPORARY_DIRECTORIES + extra, **expected)
      for suffix, extra, expected in [
          ("", "", dict(stdout="whole")),
          ("_says_so_when_it_fails", ",write:2:ENOSPC",
           dict(status=255, stderr=b"Couldn't write standard output (held in memory): " + ENOSPC + b"\n",
                stdout="empty"))]],

    # Full devices, no shim.
    Case(name="standard_output_on_full_device", args=["t"], stdout_path="/dev/full",
         status=255, stderr=stdout_message(ENOSPC)),
    Case(name="final_line_end_on_full_device", args=["t", "out"], stdout_path="/dev/full",
         status=255, stderr=stdout_message(ENOSPC), out="whole"),
    Case(name="in_place_final_line_end_on_full_device", args=["t", "t"], stdout_path="/dev/full",
         status=255, stderr=stdout_message(ENOSPC), out="original"),
    Case(name="closed_standard_output_with_large_template", args=["t"], close_stdout=True,
         status=255, stderr=stdout_message(EBADF)),
]


def substitute(text, directory):
    return text.replace(b"{dir}", directory.encode())


def expected_holding(kind, template, expanded, actual):
    """Why `actual` is not what `kind` asks for, or None."""
    if kind == "whole" and actual != expanded:
        return "not the whole expansion"
    if kind == "original" and actual != template:
        return "not the original template"
    if kind == "empty" and actual != b"":
        return "not empty"
    if kind == "absent" and actual is not None:
        return "there, though it must not be"
    if kind == "prefix":
        if not actual or len(actual) >= len(expanded) or not expanded.startswith(actual):
            return "not a true beginning of the expansion"
    if kind == "part":
        if not actual or len(actual) >= len(expanded) or not expanded.startswith(actual) or not actual.endswith(b"\n"):
            return "not a true beginning of the expansion ending at a line end"
    return None


def describe(value):
    if value is None:
        return "missing"
    return repr(value) if len(value) <= 80 else f"{len(value)} bytes starting {value[:40]!r}"


def prepare_child(case):
    """Sets up the tool's process as a row asks, before it starts."""
    for number in case.ignored:
        signal.signal(number, signal.SIG_IGN)
    if case.file_size_limit is not None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (case.file_size_limit, case.file_size_limit))
    if case.descriptor_limit is not None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (case.descriptor_limit, case.descriptor_limit))


def run_case(case, options):
    expanded = SMALL_EXPANDED if case.template is SMALL else EXPANDED
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        with open(os.path.join(directory, "t"), "wb") as out:
            out.write(case.template)
        environment = {"A": "alpha", **{name: value.replace("{dir}", directory) for name, value in case.env.items()}}
        if case.fault is not None:
            environment.update(LD_PRELOAD=options.shim, ENVFILL_FAULT=case.fault)
        command = [options.binary] + [os.path.join(directory, arg) for arg in case.args]
        stdout_file = open(case.stdout_path, "wb") if case.stdout_path is not None else None
        if case.stdout_without_reader:
            reader, writer = os.pipe()
            os.close(reader)
            stdout_file = os.fdopen(writer, "wb")
        try:
            result = run_tool(command, environment, stdout_file=stdout_file, close_stdout=case.close_stdout,
                              prepare=lambda: prepare_child(case), timeout=60)
        finally:
            if stdout_file:
                stdout_file.close()
        if result is None:
            return ["the run did not end"]
        failures = mismatches([("status", case.status, result.returncode),
                               ("stderr", options.banner + substitute(case.stderr, directory), result.stderr)])
        if isinstance(case.stdout, str):
            problem = expected_holding(case.stdout, case.template, expanded, result.stdout)
            if problem:
                failures.append(f"stdout {describe(result.stdout)}: {problem}")
        else:
            failures += mismatches([("stdout", case.stdout, result.stdout)])
        if case.out is not None:
            in_place = case.args == ["t", "t"]
            actual = contents(os.path.join(directory, "t" if in_place else "out"))
            problem = expected_holding(case.out, case.template, expanded, actual)
            if problem:
                failures.append(f"{'template' if in_place else 'output'} {describe(actual)}: {problem}")
        leftovers = leftover_temporaries(directory)
        if bool(leftovers) != case.leaves_temporary:
            failures.append(f"temporary files left behind: {leftovers}" if leftovers else "no temporary file left")
    return failures


def left_as_it_was(path, expected, directory, label=""):
    """What is wrong after a failed run: the file at `path` no longer holds
    `expected`, or a temporary file stays in `directory`."""
    failures = []
    prefix = label + ": " if label else ""
    if open(path, "rb").read() != expected:
        failures.append(prefix + "the file changed")
    leftovers = leftover_temporaries(directory)
    if leftovers:
        failures.append(f"{prefix}temporary files left behind: {leftovers}")
    return failures


def full_file_system_failures(options):
    """A file system of 64 KiB: the output does not fit, nor does a second
    copy of a template patched in place."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        mount_point = os.path.join(directory, "small")
        os.mkdir(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount_point],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            return None, "cannot mount a small tmpfs here: " + mounted.stderr.decode(errors="replace").strip()
        try:
            template = os.path.join(directory, "t")
            with open(template, "wb") as out:
                out.write(TEMPLATE)
            output = os.path.join(mount_point, "out")
            result = subprocess.run([options.binary, template, output], env={"A": "alpha"},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            expected = options.banner + b"Couldn't write " + output.encode() + b": " + ENOSPC + b"\n"
            if result.returncode != 255 or result.stderr != expected or result.stdout != b"":
                failures.append(f"output on a full file system: status {result.returncode}, stderr {result.stderr!r}")
            if not EXPANDED.startswith(open(output, "rb").read()):
                failures.append("output on a full file system is not a beginning of the expansion")
            os.unlink(output)

            # A template that fills most of the file system, patched in place.
            in_place = os.path.join(mount_point, "t")
            original = TEMPLATE[:40 * 1024]
            original = original[:original.rindex(b"\n") + 1]
            with open(in_place, "wb") as out:
                out.write(original)
            result = subprocess.run([options.binary, in_place, in_place], env={"A": "alpha"},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            expected = options.banner + b"Couldn't write " + in_place.encode() + b": " + ENOSPC + b"\n"
            if result.returncode != 255 or result.stderr != expected:
                failures.append(f"in place on a full file system: status {result.returncode}, stderr {result.stderr!r}")
            failures += left_as_it_was(in_place, original, mount_point, "in place on a full file system")
        finally:
            subprocess.run(["umount", mount_point])
    return failures, None


def closed_pipe_failures(options, ignore_sigpipe):
    """`envfill t | head -c1`: with SIGPIPE at its default the tool dies of
    it silently, as a filter does; with SIGPIPE ignored the write fails and
    the tool says so. Either way it does not hang."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(TEMPLATE * 4)
        preexec = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore_sigpipe else None
        tool = subprocess.Popen([options.binary, template], env={"A": "alpha"}, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec)
        head = subprocess.Popen(["head", "-c1"], stdin=tool.stdout, stdout=subprocess.PIPE)
        tool.stdout.close()
        try:
            first, _ = head.communicate(timeout=60)
            stderr = tool.stderr.read()
            status = tool.wait(timeout=60)
        except subprocess.TimeoutExpired:
            tool.kill()
            head.kill()
            return ["the tool hung after its reader went away"]
        if first != b"l":
            failures.append(f"head read {first!r}")
        expected_status = 255 if ignore_sigpipe else -signal.SIGPIPE
        expected_stderr = options.banner + (stdout_message(EPIPE) if ignore_sigpipe else b"")
        if status != expected_status or stderr != expected_stderr:
            failures.append(f"status {status}, stderr {stderr!r}; expected {expected_status}, {expected_stderr!r}")
    return failures


def vanished_standard_error_failures(options):
    """A patch in place that fails after the reader of standard error has
    gone: the message cannot be written, and the new file is removed all the
    same. The tool stops itself (the shim raises SIGSTOP) so that the reader
    can go at a known point."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(TEMPLATE)
        reader, writer = os.pipe()
        tool = subprocess.Popen([options.binary, template, template], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=writer,
                                env={"A": "alpha", "LD_PRELOAD": options.shim,
                                     "ENVFILL_FAULT": "write:2:SIGSTOP,write:3:ENOSPC"})
        os.close(writer)
        failures = []
        try:
            _, stopped = os.waitpid(tool.pid, os.WUNTRACED)
            if not os.WIFSTOPPED(stopped):
                return [f"the tool did not stop where it was told to (wait status {stopped})"]
            os.close(reader)
            reader = None
            os.kill(tool.pid, signal.SIGCONT)
            status = tool.wait(timeout=60)
        finally:
            if reader is not None:
                os.close(reader)
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        if status != 255:
            failures.append(f"status {status}, expected 255")
        failures += left_as_it_was(template, TEMPLATE, directory)
    return failures


def slow_non_blocking_reader_failures(options):
    """Standard output is a pipe that its reader made non-blocking and reads
    slowly: the tool waits for it instead of failing."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(TEMPLATE)
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETFL, fcntl.fcntl(writer, fcntl.F_GETFL) | os.O_NONBLOCK)
        tool = subprocess.Popen([options.binary, template], stdin=subprocess.DEVNULL, stdout=writer,
                                stderr=subprocess.PIPE, env={"A": "alpha"})
        os.close(writer)
        # Long enough for a tool that does not wait to have given up.
        time.sleep(0.3)
        received = []
        with os.fdopen(reader, "rb") as stream:
            while True:
                piece = stream.read1(16 * 1024)
                if not piece:
                    break
                received.append(piece)
        stderr = tool.stderr.read()
        status = tool.wait(timeout=60)
    failures = []
    if status != 0 or stderr != options.banner:
        failures.append(f"status {status}, stderr {stderr!r}")
    if b"".join(received) != EXPANDED:
        failures.append(f"{sum(map(len, received))} bytes received, not the expansion")
    return failures


def in_mount_namespace(script, directory):
    """Runs `script` with sh in a mount namespace of its own; the result, or
    None when no namespace can be made here."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return None
    return subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=directory, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def no_device_files_failures(options):
    """In an image without /dev/null, a stream closed at the start is still
    kept from the files that the run opens."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        with open(os.path.join(directory, "t"), "wb") as out:
            out.write(SMALL)
        binary = shlex.quote(options.binary)
        result = in_mount_namespace(
            "mount -t tmpfs -o size=64k none /dev || exit 99\n"
            f"A=alpha {binary} missing message-out 2>&-; echo $?\n"
            f"A=alpha {binary} t text-out >&-; echo $? >&2\n", directory)
        if result is None:
            return None, "needs root and mount namespaces"
        if result.returncode == 99:
            return None, "cannot mount a tmpfs on /dev in a namespace"
        failures = []
        statuses = (result.stdout.decode().split(), result.stderr.decode().split()[-1:])
        if statuses != (["255"], ["255"]):
            failures.append(f"statuses {statuses}, expected 255 and 255")
        holding = {name: open(os.path.join(directory, name), "rb").read() for name in ("message-out", "text-out")}
        if holding != {"message-out": b"", "text-out": SMALL_EXPANDED}:
            failures.append(f"output files hold {holding}: a standard stream's bytes went into a file")
    return failures, None


def no_proc_failures(options):
    """Without /proc (an image that mounts none), the user's own FIFO is
    still read as the template."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        binary = shlex.quote(options.binary)
        result = in_mount_namespace(
            "mount -t tmpfs -o size=64k none /proc || exit 99\n"
            "mkfifo p\n"
            # The writer gives up after a while, should the run never open
            # its end, and holds none of the captured streams.
            "timeout 10 sh -c \"printf 'x {%%A%%}\\\\n' > p\" </dev/null >/dev/null 2>&1 &\n"
            f"A=alpha ENVFILL_QUIET=1 exec {binary} p", directory)
        if result is None:
            return None, "needs root and mount namespaces"
        if result.returncode == 99:
            return None, "cannot mount a tmpfs on /proc in a namespace"
        return mismatches([("status", 0, result.returncode), ("stdout", b"x alpha\n", result.stdout),
                           ("stderr", b"", result.stderr)]), None


def scratch_root(directory, binary):
    """A root that holds the binary as /envfill, the libraries it loads and
    nothing else, as an image built FROM scratch: no /tmp, /dev or /proc."""
    root = os.path.join(directory, "root")
    os.mkdir(root)
    shutil.copy2(binary, os.path.join(root, "envfill"))
    loaded = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for library in (word for word in loaded.stdout.split() if word.startswith("/")):
        for path in {library, os.path.realpath(library)}:
            inside = root + path
            os.makedirs(os.path.dirname(inside), exist_ok=True)
            if not os.path.lexists(inside):
                shutil.copy2(os.path.realpath(library), inside)
    return root


def no_temporary_directory_failures(options):
    """Where there is no temporary directory at all, a strict run holds its
    standard output in memory: it still writes nothing when it fails and
    exactly the expansion when it succeeds."""
    if os.geteuid() != 0:
        return None, "needs root"
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        root = scratch_root(directory, options.binary)
        with open(os.path.join(root, "t"), "wb") as out:
            out.write(TEMPLATE)
        failures = []
        for label, environment, status, stdout in [
                ("succeeding", {"A": "alpha", "ENVFILL_STRICT": "1", "Z": "[%Z%]"}, 0, EXPANDED),
                ("failing", {"A": "alpha", "ENVFILL_STRICT": "1"}, 255, b"")]:
            def enter_root():
                os.chroot(root)
                os.chdir("/")
            result = run_tool(["/envfill", "/t"], environment, prepare=enter_root, timeout=60)
            if result is None:
                failures.append(f"{label} run did not end")
                continue
            failures += mismatches([(f"{label} run's status", status, result.returncode),
                                    (f"{label} run's standard output", stdout, result.stdout)])
    return failures, None


# The throwaway user of the rows that run the tool as someone other than
# the owner of the directory.
AS_OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def file_in_a_directory_of_roots(directory, name, text):
    """Puts `text` in a file of the throwaway user's in `directory`, which
    stays root's: the user may write the file but not add one beside it."""
    os.chmod(directory, 0o755)
    path = os.path.join(directory, name)
    with open(path, "wb") as out:
        out.write(text)
    os.chown(path, 65534, 65534)
    return path


def copy_in_without_temporary_directory_failures(options):
    """A strict run that must write over a file in a directory it cannot
    write, where no temporary directory is usable: it says what is missing
    and leaves the file alone."""
    # The row's files must stay in sight while /tmp is covered.
    base = "/dev/shm" if os.path.isdir("/dev/shm") else "/var/tmp"
    with tempfile.TemporaryDirectory(prefix="envfill-faults-", dir=base) as directory:
        file_in_a_directory_of_roots(directory, "t", SMALL)
        file_in_a_directory_of_roots(directory, "out", b"old\n")
        # The binary may itself lie under /tmp (a fresh clone built there).
        binary = os.path.join(directory, "envfill")
        shutil.copy2(options.binary, binary)
        os.chmod(binary, 0o755)
        run = " ".join(shlex.quote(word) for word in AS_OTHER_USER + [binary, "t", "out"])
        result = in_mount_namespace("mount -t tmpfs -o ro,size=4k none /tmp || exit 99\n"
                                    f"unset TMPDIR; ENVFILL_STRICT=1 A=alpha exec {run}", directory)
        if result is None:
            return None, "needs root and mount namespaces"
        if result.returncode == 99:
            return None, "cannot mount a tmpfs on /tmp in a namespace"
        expected = options.banner + (b"Couldn't open out (write mode): its directory is not writable, "
                                     b"and no temporary directory is usable\n")
        failures = mismatches([("status", 255, result.returncode), ("stderr", expected, result.stderr)])
        failures += left_as_it_was(os.path.join(directory, "out"), b"old\n", directory)
    return failures, None


def copy_in_on_a_full_file_system_failures(options, with_shim):
    """Written over at the end, a file on a file system too small for the
    new text is left as it was: the space is taken before the first byte
    changes, or, where the file system can reserve none (the shim refuses
    fallocate, as exFAT through FUSE does), the free space is found too
    small for it."""
    if os.geteuid() != 0:
        return None, "needs root"
    failures = []
    for label, fault in [("", {}),
                         (" that reserves no space", dict(LD_PRELOAD=options.shim,
                                                          ENVFILL_FAULT="fallocate:1:EOPNOTSUPP"))]:
        if fault and not with_shim:
            continue
        found, skipped = copy_in_on_a_small_tmpfs_failures(options, fault)
        if skipped:
            return None, skipped
        failures += [f"on a file system{label}: {failure}" if label else failure for failure in found]
    return failures, None


def copy_in_on_a_small_tmpfs_failures(options, fault):
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.chmod(directory, 0o755)
        mount_point = os.path.join(directory, "small")
        os.mkdir(mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", mount_point],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            return None, "cannot mount a small tmpfs here: " + mounted.stderr.decode(errors="replace").strip()
        try:
            template = file_in_a_directory_of_roots(directory, "t", TEMPLATE)
            output = file_in_a_directory_of_roots(mount_point, "out", b"old\n")
            result = run_tool(AS_OTHER_USER + [options.binary, template, output],
                              {"A": "alpha", "Z": "[%Z%]", "ENVFILL_STRICT": "1", **fault}, timeout=60)
            expected = options.banner + b"Couldn't write " + output.encode() + b": " + ENOSPC + b"\n"
            failures += mismatches([("status", 255, result.returncode), ("stderr", expected, result.stderr),
                                    ("stdout", b"", result.stdout)])
            failures += left_as_it_was(output, b"old\n", mount_point)
        finally:
            subprocess.run(["umount", mount_point])
    return failures, None


def spool_refused_for_copy_in_failures(options):
    """A strict run that must write over a file in a directory it cannot
    write, where the temporary directory cannot hold its spool: on a file
    system that keeps no modes (a named spool there would be open to
    everyone) it counts as none; with no descriptor left, the reason is that
    one."""
    if os.geteuid() != 0:
        return None, "needs root"
    failures = []
    for label, fault, reason in [
            ("no modes", "tmpfile:1:EOPNOTSUPP,create:1:modeless",
             b"its directory is not writable, and no temporary directory is usable"),
            ("too many open files", "tmpfile:1:EMFILE", b"Too many open files")]:
        with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
            file_in_a_directory_of_roots(directory, "t", SMALL)
            output = file_in_a_directory_of_roots(directory, "out", b"old\n")
            # The throwaway user must reach the binary and the shim.
            for source, name in ((options.binary, "envfill"), (options.shim, "shim.so")):
                shutil.copy2(source, os.path.join(directory, name))
                os.chmod(os.path.join(directory, name), 0o755)
            result = run_tool(AS_OTHER_USER + [os.path.join(directory, "envfill"), "t", "out"],
                              {"A": "alpha", "ENVFILL_STRICT": "1", "LD_PRELOAD": os.path.join(directory, "shim.so"),
                               "ENVFILL_FAULT": fault}, cwd=directory, timeout=60)
            expected = options.banner + b"Couldn't open out (write mode): " + reason + b"\n"
            failures += [f"{label}: {failure}" for failure in
                         mismatches([("status", 255, result.returncode), ("stderr", expected, result.stderr)])]
            failures += left_as_it_was(output, b"old\n", directory, label)
    return failures, None


def copy_in_on_a_copy_on_write_file_system_failures(options):
    """Written over at the end, a file on a full btrfs, which writes every
    block anew (so that a reservation of the file's own blocks promises
    nothing), is left as it was: the free space is looked at before the
    first byte changes. A file kept out of copy-on-write (chattr +C) is
    overwritten in its own blocks, and is written."""
    if os.geteuid() != 0:
        return None, "needs root"
    if shutil.which("mkfs.btrfs") is None or shutil.which("chattr") is None:
        return None, "no mkfs.btrfs (btrfs-progs) or chattr here"
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.chmod(directory, 0o755)
        image = os.path.join(directory, "btrfs.img")
        with open(image, "wb") as out:
            out.truncate(128 * 1024 * 1024)
        mount_point = os.path.join(directory, "cow")
        os.mkdir(mount_point)
        made = subprocess.run(["mkfs.btrfs", "-q", "-f", image], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        mounted = made.returncode == 0 and subprocess.run(
            ["mount", "-o", "loop", image, mount_point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        ).returncode == 0
        if not mounted:
            return None, "cannot make and mount a btrfs here: " + made.stderr.decode(errors="replace").strip()
        try:
            os.chmod(mount_point, 0o755)
            template = file_in_a_directory_of_roots(directory, "t", TEMPLATE * 4)
            # Longer than the new text: its blocks are all the new text needs.
            old = b"old line\n" * (len(EXPANDED) * 4 // 9 + 1000)
            cow = os.path.join(mount_point, "cow")
            in_place = os.path.join(mount_point, "in-place")
            # The attribute takes only while the file is empty.
            file_in_a_directory_of_roots(mount_point, "in-place", b"")
            subprocess.run(["chattr", "+C", in_place], check=True)
            for path in (cow, in_place):
                file_in_a_directory_of_roots(mount_point, os.path.basename(path), old)
            # Whatever is left is taken, up to the last block.
            with open(os.path.join(mount_point, "filler"), "wb") as out:
                try:
                    while True:
                        out.write(b"\0" * (1024 * 1024))
                        out.flush()
                        os.fsync(out.fileno())
                except OSError:
                    pass
            os.sync()
            for label, output, status, stderr, stdout, after in [
                    ("copy-on-write", cow, 255, b"Couldn't write " + cow.encode() + b": " + ENOSPC + b"\n", b"",
                     old),
                    ("kept out of copy-on-write", in_place, 0, b"", b"\n", EXPANDED * 4)]:
                result = run_tool(AS_OTHER_USER + [options.binary, template, output],
                                  {"A": "alpha", "Z": "[%Z%]", "ENVFILL_STRICT": "1"}, timeout=60)
                failures += [f"{label}: {failure}" for failure in
                             mismatches([("status", status, result.returncode),
                                         ("stderr", options.banner + stderr, result.stderr),
                                         ("stdout", stdout, result.stdout)])]
                if open(output, "rb").read() != after:
                    failures.append(f"{label}: the file holds {describe(open(output, 'rb').read())}")
        finally:
            subprocess.run(["umount", mount_point])
    return failures, None


def signal_during_held_copy_out_failures(options):
    """SIGTERM while a strict run hands its held standard output to a slow
    reader: the reader still gets the whole text, and the run then ends of
    the signal, as it would have at once."""
    template_text = TEMPLATE * 8
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(template_text)
        tool = subprocess.Popen([options.binary, template], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env={"A": "alpha", "Z": "[%Z%]", "ENVFILL_STRICT": "1", "TMPDIR": directory})
        try:
            # Held output arrives only once the run has succeeded.
            received = [tool.stdout.read1(64 * 1024)]
            tool.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            while True:
                piece = tool.stdout.read1(256 * 1024)
                if not piece:
                    break
                received.append(piece)
            stderr = tool.stderr.read()
            status = tool.wait(timeout=60)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
    failures = mismatches([("status", -signal.SIGTERM, status), ("stderr", options.banner, stderr)])
    text = b"".join(received)
    if text != EXPANDED * 8:
        failures.append(f"the reader got {len(text)} of {len(EXPANDED) * 8} bytes")
    return failures


def bind_mounted_file_failures(options):
    """A single file mounted over another (a container's volume of one file)
    cannot be renamed over: the run fails and the file keeps its text."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        with open(os.path.join(directory, "source"), "wb") as out:
            out.write(SMALL)
        with open(os.path.join(directory, "app.conf"), "wb") as out:
            out.write(b"unused\n")
        result = in_mount_namespace(
            f"mount --bind source app.conf || exit 99\nA=alpha exec {shlex.quote(options.binary)} app.conf app.conf",
            directory)
        if result is None:
            return None, "needs root and mount namespaces"
        if result.returncode == 99:
            return None, "cannot bind-mount a file in a namespace"
        failures = []
        expected = options.banner + b"Couldn't write app.conf: Device or resource busy\n"
        if result.returncode != 255 or result.stderr != expected:
            failures.append(f"status {result.returncode}, stderr {result.stderr!r}")
        failures += left_as_it_was(os.path.join(directory, "source"), SMALL, directory, "the mounted file")
    return failures, None


SWAPPER = """
import os, sys
directory, victim = sys.argv[1], sys.argv[2]
while True:
    try:
        os.symlink(victim, os.path.join(directory, "link.new"))
        os.rename(os.path.join(directory, "link.new"), os.path.join(directory, "conf"))
        with open(os.path.join(directory, "file.new"), "w") as out:
            out.write("{%A%}\\n")
        os.rename(os.path.join(directory, "file.new"), os.path.join(directory, "conf"))
    except OSError:
        for name in ("link.new", "file.new"):
            try:
                os.unlink(os.path.join(directory, name))
            except OSError:
                pass
"""


def swapped_link_race_failures(options, runs=200):
    """Root patches a file in a sticky directory that anyone may write, while
    another user keeps swapping it for a link to a file of root's: whatever
    each run reports, root's file never gets the user's text."""
    if os.geteuid() != 0:
        return None, "needs root"
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.chmod(directory, 0o755)
        shared = os.path.join(directory, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        victim = os.path.join(directory, "victim")
        with open(victim, "wb") as out:
            out.write(b"root's own text\n")
        os.chmod(victim, 0o600)
        conf = os.path.join(shared, "conf")
        # The other user cannot reach an interpreter under root's home.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        swapper = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    python, "-c", SWAPPER, shared, victim],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(runs):
                # A run that replaced the user's file with root's would
                # lock the user out of the sticky directory.
                try:
                    os.lchown(conf, 65534, 65534)
                except OSError:
                    pass
                subprocess.run([options.binary, conf, conf], env={"A": "alpha"}, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        finally:
            swapper.kill()
            swapper.wait()
        failures = []
        failures += left_as_it_was(victim, b"root's own text\n", shared, "root's file, behind the other user's link")
    return failures, None


# Exchanges two names of a directory as fast as it can, until told to stop
# (a file "stop" appears) or, with "while-temporary", only while a
# temporary file of the tool is there.
EXCHANGER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
directory, first, second, when = sys.argv[1:5]
RENAME_EXCHANGE, AT_FDCWD = 2, -100
first, second = (os.path.join(directory, name).encode() for name in (first, second))
stop = os.path.join(directory, "stop")
while not os.path.exists(stop):
    if when == "while-temporary" and not any(n.startswith(".envfill-") for n in os.listdir(directory)):
        continue
    libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE)
"""

# Renames a new copy of the file into place as fast as it can, as an
# editor saving or another run would, keeping a second name for each copy
# in "kept" so that what happened to it can be seen afterwards.
RENAMER = """
import os, sys
directory, text = sys.argv[1], sys.argv[2].encode()
for number in range(200000):
    if os.path.exists(os.path.join(directory, "stop")):
        break
    kept = os.path.join(directory, "kept", str(number))
    with open(kept, "wb") as out:
        out.write(text)
    os.link(kept, os.path.join(directory, "new"))
    os.rename(os.path.join(directory, "new"), os.path.join(directory, "f"))
"""

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def start_racer(script, arguments, as_user=False):
    command = [PYTHON, "-c", script] + arguments
    if as_user:
        # The other user cannot reach an interpreter under root's home.
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_racer(racer, directory):
    open(os.path.join(directory, "stop"), "w").close()
    try:
        racer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        racer.kill()
        racer.wait()


def renamed_in_copies_failures(options, runs=600):
    """Runs patch a file in place while new copies of it keep being renamed
    into its name: a run may succeed or fail, but no copy that the name ever
    held is emptied or written into, since a patch only ever puts a new file
    in place."""
    template = b"{%A%}\n"
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.mkdir(os.path.join(directory, "kept"))
        name = os.path.join(directory, "f")
        with open(name, "wb") as out:
            out.write(template)
        racer = start_racer(RENAMER, [directory, template.decode()])
        statuses = set()
        try:
            for _ in range(runs):
                statuses.add(subprocess.run([options.binary, name, name], env={"A": "alpha"},
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            timeout=60).returncode)
        finally:
            stop_racer(racer, directory)
        kept = os.path.join(directory, "kept")
        changed = [copy for copy in os.listdir(kept) if contents(os.path.join(kept, copy)) != template]
        failures = [f"{len(changed)} of the copies renamed in were changed, such as one that holds "
                    f"{contents(os.path.join(kept, changed[0]))!r}"] if changed else []
        if statuses - {0, 255}:
            failures.append(f"exit statuses {sorted(statuses)}")
        failures += [f"temporary files left behind: {leftovers}"
                     for leftovers in [leftover_temporaries(directory)] if leftovers]
    return failures, None


def exchanged_link_failures(options, runs=300):
    """Root patches a file in a directory of another user's, who keeps
    exchanging it with a link to a file of root's: root's file never gets
    the user's text, and the user's file never gets root's."""
    if os.geteuid() != 0:
        return None, "needs root"
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.chmod(directory, 0o755)
        private = os.path.join(directory, "private")
        os.mkdir(private, 0o700)
        secret = os.path.join(private, "secret")
        with open(secret, "wb") as out:
            out.write(b"root's secret\n")
        os.chmod(secret, 0o600)
        users = os.path.join(directory, "users")
        os.mkdir(users)
        with open(os.path.join(users, "conf"), "wb") as out:
            out.write(b"user's {%A%}\n")
        os.symlink(secret, os.path.join(users, "link"))
        for path in (users, os.path.join(users, "conf")):
            os.chown(path, 65534, 65534)
        os.lchown(os.path.join(users, "link"), 65534, 65534)
        racer = start_racer(EXCHANGER, [users, "conf", "link", "always"], as_user=True)
        try:
            for _ in range(runs):
                conf = os.path.join(users, "conf")
                subprocess.run([options.binary, conf, conf], env={"A": "alpha"}, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        finally:
            stop_racer(racer, users)
        failures = []
        if contents(secret) != b"root's secret\n":
            failures.append(f"root's file holds {contents(secret)!r}")
        for entry in os.listdir(users):
            path = os.path.join(users, entry)
            if not os.path.islink(path) and b"secret" in (contents(path) or b""):
                failures.append(f"the user's {entry} holds {contents(path)!r}")
        # A run that lost the race to an exchange may leave the user's own
        # file under its temporary name: the run removes no file it did not
        # make. Nothing of root's is left in the user's directory.
        for leftover in leftover_temporaries(users):
            if os.lstat(os.path.join(users, leftover)).st_uid == 0:
                failures.append(f"root's file {leftover} left in the user's directory")
        failures += [f"temporary files left behind: {leftovers}"
                     for leftovers in [leftover_temporaries(private)] if leftovers]
    return failures, None


def exchanged_decoy_failures(options, runs=200):
    """A strict run replaces its output while someone exchanges the output
    and a decoy as long as the run's temporary file is there: a run that
    reports success has replaced the output it found, never the decoy."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(TEMPLATE)
        kept = os.path.join(directory, "kept")
        os.mkdir(kept)
        racer = start_racer(EXCHANGER, [directory, "out", "decoy", "while-temporary"])
        wrong = 0
        succeeded = 0
        try:
            for number in range(runs):
                for name in ("out", "decoy"):
                    with open(os.path.join(directory, name), "wb") as out:
                        out.write(name.encode() + b"\n")
                decoy = os.path.join(kept, f"decoy-{number}")
                os.link(os.path.join(directory, "decoy"), decoy)
                result = subprocess.run([options.binary, template, os.path.join(directory, "out")],
                                        env={"A": "alpha", "Z": "[%Z%]", "ENVFILL_STRICT": "1"},
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                # The racer goes on while a temporary file is there. One
                # that an exchange back found holding someone else's file
                # is left where it is, not removed: it is removed here.
                deadline = time.monotonic() + 1
                while leftover_temporaries(directory) and time.monotonic() < deadline:
                    time.sleep(0.001)
                for leftover in leftover_temporaries(directory):
                    os.unlink(os.path.join(directory, leftover))
                # An exchange the racer had begun ends before the next run.
                time.sleep(0.01)
                if result.returncode == 0:
                    succeeded += 1
                    if os.stat(decoy).st_nlink != 2:
                        wrong += 1
                os.unlink(decoy)
        finally:
            stop_racer(racer, directory)
        failures = [f"{wrong} of {succeeded} runs that reported success had replaced the decoy"] if wrong else []
    return failures, None


# In a shared sticky directory, keeps making the name a file of its own
# (kept a moment, then read back into "captured") or a FIFO, and removing
# it again, until told to stop.
PLANTER = """
import os, sys, time
path, kind, captured = sys.argv[1:4]
stop = os.path.join(os.path.dirname(path), "stop")
while not os.path.exists(stop):
    try:
        if kind == "fifo":
            os.mkfifo(path, 0o666)
        else:
            planted = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
            time.sleep(0.0003)
            data = os.pread(planted, 4096, 0)
            os.close(planted)
            if data:
                with open(captured, "ab") as out:
                    out.write(data)
        os.unlink(path)
    except OSError:
        pass
"""


def planted_in_a_sticky_directory_failures(options, runs=400):
    """Root streams to a name in a shared sticky directory that another user
    keeps filling with a file or a FIFO of their own between the run's look
    at the name and its open: the run never writes into the user's file,
    and never waits on the user's FIFO."""
    if os.geteuid() != 0:
        return None, "needs root"
    failures = []
    for kind in ("file", "fifo"):
        with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
            os.chmod(directory, 0o1777)
            template = os.path.join(directory, "t")
            with open(template, "wb") as out:
                out.write(b"token={%A%}\n")
            output = os.path.join(directory, "out")
            captured = os.path.join(directory, "captured")
            open(captured, "wb").close()
            os.chown(captured, 65534, 65534)
            racer = start_racer(PLANTER, [output, kind, captured], as_user=True)
            hung = written = 0
            try:
                for _ in range(runs):
                    try:
                        result = subprocess.run([options.binary, template, output], env={"A": "s3cret"},
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
                    except subprocess.TimeoutExpired:
                        hung += 1
                        continue
                    try:
                        owner = os.lstat(output).st_uid
                    except FileNotFoundError:
                        continue
                    if result.returncode == 0 and owner != 0:
                        written += 1
                    if owner == 0:
                        os.unlink(output)
            finally:
                stop_racer(racer, directory)
            if hung:
                failures.append(f"{kind}: {hung} of {runs} runs waited on the other user's FIFO")
            if written:
                failures.append(f"{kind}: {written} of {runs} runs reported success on the other user's file")
            if b"s3cret" in contents(captured):
                failures.append(f"{kind}: the other user read the expansion from a file of their own")
    return failures, None


def fifo_exchanged_in_failures(options, runs=100):
    """Root patches in place, or replaces a strict run's output, in another
    user's directory while the user keeps exchanging the template with a
    FIFO of their own: no run waits for the FIFO's other end."""
    if os.geteuid() != 0:
        return None, "needs root"
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.chmod(directory, 0o755)
        users = os.path.join(directory, "users")
        os.mkdir(users)
        template = os.path.join(users, "t")
        with open(template, "wb") as out:
            out.write(SMALL)
        os.mkfifo(os.path.join(users, "f"))
        for name in ("", "t", "f"):
            os.chown(os.path.join(users, name), 65534, 65534)
        racer = start_racer(EXCHANGER, [users, "t", "f", "always"], as_user=True)
        try:
            for label, output, environment in [("in place", template, {}),
                                               ("strict output", os.path.join(users, "out"), {"ENVFILL_STRICT": "1"})]:
                hung = 0
                for _ in range(runs):
                    try:
                        subprocess.run([options.binary, template, output], env={"A": "alpha", **environment},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
                    except subprocess.TimeoutExpired:
                        hung += 1
                if hung:
                    failures.append(f"{label}: {hung} of {runs} runs waited on the FIFO")
        finally:
            stop_racer(racer, users)
    return failures, None


def concurrent_streams_failures(options, rounds=100):
    """A long and a short expansion streamed to one output at once: the
    output ends holding one of them whole, never the short one over the
    start of the long one."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        long_template = os.path.join(directory, "long")
        short_template = os.path.join(directory, "short")
        with open(long_template, "wb") as out:
            out.write(TEMPLATE)
        with open(short_template, "wb") as out:
            out.write(SMALL)
        output = os.path.join(directory, "out")
        mixed = 0
        for _ in range(rounds):
            runs = [subprocess.Popen([options.binary, template, output], env={"A": "alpha"},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    for template in (long_template, short_template)]
            statuses = [run.wait(timeout=60) for run in runs]
            if contents(output) not in (EXPANDED, SMALL_EXPANDED) or statuses != [0, 0]:
                mixed += 1
        return [f"{mixed} of {rounds} rounds left neither expansion whole"] if mixed else []


def concurrent_replacements_failures(options, rounds=300, at_once=6):
    """Several runs patch one file in place, or replace one strict output,
    at once: the file ends holding the text of a run that reported success
    (or, when none did, what it held before), and no temporary file is
    left."""
    failures = []
    for label, strict in [("in place", False), ("strict output", True)]:
        with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
            template = os.path.join(directory, "s")
            name = os.path.join(directory, "t")
            environment = {"ENVFILL_STRICT": "1"} if strict else {}
            before = b"old\n" if strict else b"run={%RUN%}\n"
            wrong = left = 0
            for _ in range(rounds):
                with open(template, "wb") as out:
                    out.write(b"run={%RUN%}\n")
                with open(name, "wb") as out:
                    out.write(before)
                runs = [subprocess.Popen([options.binary, template if strict else name, name],
                                         env={"RUN": str(number), **environment},
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        for number in range(at_once)]
                succeeded = [b"run=%d\n" % number for number, run in enumerate(runs) if run.wait(timeout=60) == 0]
                if contents(name) not in (succeeded or [before]):
                    wrong += 1
                for leftover in leftover_temporaries(directory):
                    left += 1
                    os.unlink(os.path.join(directory, leftover))
            if wrong:
                failures.append(f"{label}: {wrong} of {rounds} rounds ended with the text of no run that succeeded")
            if left:
                failures.append(f"{label}: {left} temporary files left behind in {rounds} rounds")
    return failures


def meddle_while_stopped(tool, meddle):
    """Waits for `tool` to stop itself (the shim's SIGSTOP), calls `meddle`,
    lets it go on and gives its standard error; None if it never stopped."""
    try:
        _, stopped = os.waitpid(tool.pid, os.WUNTRACED)
        if not os.WIFSTOPPED(stopped):
            return None
        meddle()
        os.kill(tool.pid, signal.SIGCONT)
        return tool.communicate(timeout=60)[1]
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()


def decoy_under_the_temporary_name_failures(options):
    """Someone who may write the directory renames the run's temporary file
    away and puts a decoy under its name while the run writes: the run
    fails and leaves the template as it was, the decoy where it was put.
    The run stops itself at its second write while that happens."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        name = os.path.join(directory, "t")
        with open(name, "wb") as out:
            out.write(TEMPLATE)
        tool = subprocess.Popen([options.binary, name, name], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE,
                                env={"A": "alpha", "LD_PRELOAD": options.shim, "ENVFILL_FAULT": "write:2:SIGSTOP"})
        taken = []

        def plant_decoy():
            temporary, = leftover_temporaries(directory)
            taken.append(temporary)
            os.rename(os.path.join(directory, temporary), os.path.join(directory, "stolen"))
            with open(os.path.join(directory, temporary), "wb") as out:
                out.write(b"decoy\n")

        stderr = meddle_while_stopped(tool, plant_decoy)
        if stderr is None:
            return ["the tool did not stop where it was told to"]
        temporary, = taken
        failures = mismatches([("status", 255, tool.returncode),
                               ("stderr", options.banner + substitute(in_place_write_message(REPLACED), directory),
                                stderr)])
        if contents(name) != TEMPLATE:
            failures.append(f"the template now holds {describe(contents(name))}")
        if contents(os.path.join(directory, temporary)) != b"decoy\n":
            failures.append("the decoy was moved or removed")
    return failures


def replaced_without_locks_failures(options):
    """On a file system without locks, where every lock is refused with
    ENOLCK and the run goes on without, a file renamed over the template
    while it is patched in place is named for what happened, not for the
    locks that were missing. The run stops itself at its second write while
    that happens."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        name = os.path.join(directory, "t")
        with open(name, "wb") as out:
            out.write(TEMPLATE)
        refused = ",".join(f"flock:{number}:ENOLCK" for number in range(1, 13))
        tool = subprocess.Popen([options.binary, name, name], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE,
                                env={"A": "alpha", "LD_PRELOAD": options.shim,
                                     "ENVFILL_FAULT": refused + ",write:2:SIGSTOP"})
        try:
            _, stopped = os.waitpid(tool.pid, os.WUNTRACED)
            if not os.WIFSTOPPED(stopped):
                return [f"the tool did not stop where it was told to (wait status {stopped})"]
            with open(os.path.join(directory, "other"), "wb") as out:
                out.write(b"someone else's\n")
            os.rename(os.path.join(directory, "other"), name)
            os.kill(tool.pid, signal.SIGCONT)
            _, stderr = tool.communicate(timeout=60)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        failures = mismatches([("status", 255, tool.returncode),
                               ("stderr", options.banner + substitute(in_place_write_message(REPLACED), directory),
                                stderr)])
        if contents(name) != b"someone else's\n":
            failures.append(f"the file renamed in now holds {describe(contents(name))}")
        failures += [f"temporary files left behind: {leftovers}" for leftovers in [leftover_temporaries(directory)]
                     if leftovers]
    return failures


def changed_while_running_failures(options):
    """The file's owner changes its mode (and, as root, its owner) while a
    run patches it in place or a strict run replaces it: the new file takes
    what the file has when it goes in, not what it had when the run began.
    The run stops itself at its second read while that happens."""
    failures = []
    owner = (65534, 65534) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    for label, target, environment in [("in place", "t", {}),
                                       ("strict output", "out", {"ENVFILL_STRICT": "1", "Z": "[%Z%]"})]:
        with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
            for name in ("t", "out"):
                with open(os.path.join(directory, name), "wb") as out:
                    out.write(TEMPLATE)
                os.chmod(os.path.join(directory, name), 0o644)
            path = os.path.join(directory, target)
            tool = subprocess.Popen([options.binary, os.path.join(directory, "t"), path], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env={"A": "alpha", "LD_PRELOAD": options.shim, "ENVFILL_FAULT": "read:2:SIGSTOP",
                                         **environment})
            try:
                _, stopped = os.waitpid(tool.pid, os.WUNTRACED)
                if not os.WIFSTOPPED(stopped):
                    return [f"the tool did not stop where it was told to (wait status {stopped})"]
                os.chmod(path, 0o600)
                os.chown(path, *owner)
                os.kill(tool.pid, signal.SIGCONT)
                status = tool.wait(timeout=60)
            finally:
                if tool.poll() is None:
                    tool.kill()
                    tool.wait()
            after = os.stat(path)
            if status != 0 or contents(path) != EXPANDED:
                failures.append(f"{label}: status {status}")
            if (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) != (0o600, *owner):
                failures.append(f"{label}: mode {oct(stat.S_IMODE(after.st_mode))} and owner "
                                f"{(after.st_uid, after.st_gid)} after the run, expected 0o600 and {owner}")
    return failures


def watched_output_failures(options):
    """A run that fails leaves the files it would have replaced unopened
    for writing: whatever watches them for a finished write (a reloader)
    sees nothing."""
    import ctypes
    import struct
    libc = ctypes.CDLL(None, use_errno=True)
    in_close_write, in_modify, in_nonblock = 0x8, 0x2, 0o4000
    failures = []
    for label, args in (("strict output", ["t", "out"]), ("strict patch in place", ["t", "t"])):
        with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
            for name in ("t", "out"):
                with open(os.path.join(directory, name), "wb") as out:
                    out.write(b"{%Z%}\n")
            watch = libc.inotify_init1(in_nonblock)
            try:
                target = os.path.join(directory, args[1]).encode()
                if libc.inotify_add_watch(watch, target, in_close_write | in_modify) < 0:
                    return None, "inotify cannot watch here"
                result = subprocess.run([options.binary] + [os.path.join(directory, a) for a in args],
                                        env={"ENVFILL_STRICT": "1"}, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, timeout=60)
                try:
                    events = os.read(watch, 4096)
                except BlockingIOError:
                    events = b""
            finally:
                os.close(watch)
            masks = [struct.unpack_from("iIII", events, at)[1] for at in range(0, len(events), 16)
                     if len(events) - at >= 16]
            if result.returncode != 255:
                failures.append(f"{label}: status {result.returncode}")
            if masks:
                failures.append(f"{label}: the file was opened for writing (events {masks})")
    return failures, None


def lay_out_target(directory, name, text, copy_in):
    """The row's target `name` holding `text`, and how the tool is run: for a
    strict copy-in, in a directory the run may not write (as root, the
    throwaway user's file in a directory of root's)."""
    path = os.path.join(directory, name)
    with open(path, "wb") as out:
        out.write(text)
    os.chmod(path, 0o666)
    if not copy_in:
        return path, []
    if os.geteuid() == 0:
        file_in_a_directory_of_roots(directory, name, text)
        return path, AS_OTHER_USER
    os.chmod(directory, 0o555)
    return path, []


# Every way of writing a named target, as (label, arguments, setting, is
# a copy-in). "out" is the target; "out out" patches it in place.
TARGET_MODES = [("streamed", ["t", "out"], {}, False),
                ("patched in place", ["out", "out"], {}, False),
                ("strict replacement", ["t", "out"], {"ENVFILL_STRICT": "1"}, False),
                ("strict copy-in", ["t", "out"], {"ENVFILL_STRICT": "1"}, True)]


def locked_target_failures(options):
    """While another process holds the target's lock (a streamed run does)
    and writes the target, a run of every mode waits without touching it,
    and then goes on from the text as that process left it: a patch in
    place expands what it finds once the lock is free."""
    failures = []
    for label, args, setting, copy_in in TARGET_MODES:
        with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
            with open(os.path.join(directory, "t"), "wb") as out:
                out.write(b"{%A%} from the template\n")
            target, runner = lay_out_target(directory, "out", b"old\n", copy_in)
            holder = open(target, "r+b")
            try:
                fcntl.flock(holder, fcntl.LOCK_EX)
                tool = subprocess.Popen(runner + [options.binary] + [os.path.join(directory, a) for a in args],
                                        env={"A": "alpha", **setting}, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                time.sleep(1)
                waited = tool.poll() is None
                untouched = contents(target) == b"old\n"
                holder.seek(0)
                holder.truncate()
                holder.write(b"{%A%} as the holder left it\n")
                holder.flush()
                fcntl.flock(holder, fcntl.LOCK_UN)
            finally:
                holder.close()
            _, stderr = tool.communicate(timeout=60)
            os.chmod(directory, 0o755)
            expected = b"alpha as the holder left it\n" if args[0] == "out" else b"alpha from the template\n"
            if not waited:
                failures.append(f"{label}: the run did not wait for the lock")
            if not untouched:
                failures.append(f"{label}: the target changed under another process's lock")
            if tool.returncode != 0 or contents(target) != expected:
                failures.append(f"{label}: status {tool.returncode}, {stderr!r}, the target holds "
                                f"{describe(contents(target))}")
    return failures, None


def foreign_lock_failures(options):
    """Any user who may read the output can hold a shared lock on it for
    ever: each mode waits for it ten seconds, then fails, saying so, and
    leaves the file as it was. The modes wait at the same time."""
    import threading
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        os.chmod(directory, 0o755)
        with open(os.path.join(directory, "t"), "wb") as out:
            out.write(SMALL)
        rows = []
        for label, args, setting, copy_in in TARGET_MODES:
            row_directory = os.path.join(directory, str(len(rows)))
            os.mkdir(row_directory)
            target, runner = lay_out_target(row_directory, "out", SMALL, copy_in)
            holder = open(target, "rb")
            fcntl.flock(holder, fcntl.LOCK_SH)
            command = runner + [options.binary] + [target if a == "out" else os.path.join(directory, a) for a in args]
            rows.append((label, target, holder, command, setting, []))

        def run(row):
            _, _, _, command, setting, result = row
            result.append(run_tool(command, {"A": "alpha", **setting}, timeout=40))

        threads = [threading.Thread(target=run, args=(row,)) for row in rows]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for label, target, holder, _, _, result in rows:
            holder.close()
            os.chmod(os.path.dirname(target), 0o755)
            if result[0] is None:
                failures.append(f"{label}: the run waited for the lock for 40 seconds and more")
                continue
            expected = options.banner + b"Couldn't open " + target.encode() + b" (write mode): " + LOCK_HELD + b"\n"
            failures += [f"{label}: {mismatch}" for mismatch in
                         mismatches([("status", 255, result[0].returncode), ("stderr", expected, result[0].stderr),
                                     ("stdout", b"", result[0].stdout)])]
            if contents(target) != SMALL:
                failures.append(f"{label}: the target now holds {describe(contents(target))}")
    return failures, None


def streamed_output_replaced_failures(options):
    """Someone renames another file over a streamed output while the run
    writes it: the run does not report success for text written into a
    file that no name leads to any more. The run stops itself at its
    second write while that happens."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        output = os.path.join(directory, "out")
        with open(template, "wb") as out:
            out.write(TEMPLATE)
        tool = subprocess.Popen([options.binary, template, output], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env={"A": "alpha", "LD_PRELOAD": options.shim, "ENVFILL_FAULT": "write:2:SIGSTOP"})
        def rename_another_over_it():
            with open(os.path.join(directory, "other"), "wb") as out:
                out.write(b"someone else's\n")
            os.rename(os.path.join(directory, "other"), output)

        stderr = meddle_while_stopped(tool, rename_another_over_it)
        if stderr is None:
            return ["the tool did not stop where it was told to"]
        failures = mismatches([("status", 255, tool.returncode),
                               ("stderr", options.banner + substitute(write_message(REPLACED), directory), stderr)])
        if contents(output) != b"someone else's\n":
            failures.append(f"the output now holds {describe(contents(output))}")
    return failures


def patch_after_a_streamed_run_failures(options):
    """A run streams a FIFO's text into a file, slowly, and a patch in place
    of that file starts meanwhile: the patch waits for the streamed run and
    expands the whole file it left, never the beginning it found."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        fifo = os.path.join(directory, "p")
        target = os.path.join(directory, "f")
        os.mkfifo(fifo)
        streamer = subprocess.Popen([options.binary, fifo, target], env={"A": "alpha"}, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        patcher = None
        try:
            with open(fifo, "wb") as writer:
                writer.write(b"line1 {%A%}\n")
                writer.flush()
                time.sleep(0.5)
                patcher = subprocess.Popen([options.binary, target, target], env={"A": "alpha"},
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                writer.write(b"line2 {%A%}\n")
            statuses = [streamer.wait(timeout=60), patcher.wait(timeout=60)]
        finally:
            for run in (streamer, patcher):
                if run is not None and run.poll() is None:
                    run.kill()
                    run.wait()
        if statuses != [0, 0] or contents(target) != b"line1 alpha\nline2 alpha\n":
            return [f"statuses {statuses}, the file holds {describe(contents(target))}"]
    return []


def replaced_where_files_show_as_everyones_failures(options):
    """A strict run replaces a file on a file system that shows every file
    with mode 0777 and refuses the user's change of a mode (exFAT through
    FUSE, mounted for all: the shim shows the new file so and refuses
    fchmod): nothing needs changing, and the run succeeds."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        output = os.path.join(directory, "out")
        for path, text in ((template, SMALL), (output, b"old\n")):
            with open(path, "wb") as out:
                out.write(text)
        os.chmod(output, 0o777)
        result = run_tool([options.binary, template, output],
                          {"A": "alpha", "ENVFILL_STRICT": "1", "LD_PRELOAD": options.shim,
                           "ENVFILL_FAULT": "create:1:modeless,fchmod:1:EPERM"}, timeout=60)
        failures = mismatches([("status", 0, result.returncode), ("stderr", options.banner, result.stderr)])
        if contents(output) != SMALL_EXPANDED:
            failures.append(f"the output holds {describe(contents(output))}")
        leftovers = leftover_temporaries(directory)
        if leftovers:
            failures.append(f"temporary files left behind: {leftovers}")
    return failures


def shim_works(options):
    """False when the binary does not take read() from the preloaded shim
    (a static or sanitized build)."""
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(SMALL)
        result = subprocess.run([options.binary, template], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={"LD_PRELOAD": options.shim, "ENVFILL_FAULT": "read:1:EIO"})
        return result.returncode == 255


def tight_address_space_failures(options):
    """A small address space (ulimit -v): the tool starts where it has room
    for its own buffers, and a huge environment whose lookup table cannot
    be mapped still gives every answer, from its entries one by one."""
    import resource
    failures = []
    with tempfile.TemporaryDirectory(prefix="envfill-faults-") as directory:
        template = os.path.join(directory, "t")
        with open(template, "wb") as out:
            out.write(b"a={%A%} last={%V_59999%} none={%V_60000%}\n")
        expected = b"a=alpha last=value-59999 none=[%V_60000%]\n"

        def run(environment, kib):
            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
            return subprocess.run([options.binary, template], env=environment, preexec_fn=limit,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

        result = run({"A": "alpha", "V_59999": "value-59999"}, 4000)
        if result.returncode != 0 or result.stdout != expected:
            failures.append(f"ordinary environment under 4000 KiB: status {result.returncode}, {result.stdout!r}")
        huge = {f"V_{number}": f"value-{number}" for number in range(60000)}
        huge["A"] = "alpha"
        started = 0
        # Limits from too small to start at all to roomy enough for the
        # table: in between, the table's mapping fails.
        for kib in range(4000, 12001, 500):
            result = run(huge, kib)
            if not result.stderr.startswith(options.banner):
                continue
            started += 1
            if result.returncode != 0 or result.stdout != expected:
                failures.append(f"60,000 variables under {kib} KiB: status {result.returncode}, {result.stdout!r}")
        if started == 0:
            failures.append("with 60,000 variables the tool never started, even under 12000 KiB")
    return failures, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("-k", dest="pattern", default="", help="run only rows whose name holds this")
    options = parser.parse_args()
    options.binary = os.path.abspath(options.binary)
    options.shim = os.path.abspath(options.shim)
    options.banner = banner(options.version)

    with_shim = shim_works(options)
    no_shim = (None, "the binary does not take calls from a preloaded library")

    def through_the_shim(failures):
        """A run whose faults the shim makes: skipped where it does not take."""
        return lambda: (failures(options), None) if with_shim else no_shim
    runs = []
    for case in CASES:
        if case.fault is not None and not with_shim:
            runs.append((case.name, lambda: no_shim))
        else:
            runs.append((case.name, lambda case=case: (run_case(case, options), None)))
    runs.append(("full_small_file_system", lambda: full_file_system_failures(options)))
    runs.append(("tight_address_space", lambda: tight_address_space_failures(options)))
    runs.append(("closed_pipe_kills_silently", lambda: (closed_pipe_failures(options, False), None)))
    runs.append(("closed_pipe_with_sigpipe_ignored_is_a_write_failure",
                 lambda: (closed_pipe_failures(options, True), None)))

    runs.append(("message_to_a_vanished_standard_error_leaves_no_temporary_file",
                 through_the_shim(vanished_standard_error_failures)))
    runs.append(("slow_non_blocking_reader_of_standard_output_is_waited_for",
                 lambda: (slow_non_blocking_reader_failures(options), None)))
    runs.append(("closed_streams_stay_reserved_without_device_files", lambda: no_device_files_failures(options)))
    runs.append(("own_fifo_is_read_without_proc", lambda: no_proc_failures(options)))
    runs.append(("link_swapped_in_by_another_user_never_redirects_the_patch",
                 lambda: swapped_link_race_failures(options)))
    runs.append(("bind_mounted_single_file_is_not_patched", lambda: bind_mounted_file_failures(options)))
    runs.append(("copies_renamed_in_while_patching_are_never_emptied", lambda: renamed_in_copies_failures(options)))
    runs.append(("link_exchanged_in_by_another_user_never_mixes_two_files",
                 lambda: exchanged_link_failures(options)))
    runs.append(("output_exchanged_with_a_decoy_is_never_replaced_in_its_place",
                 lambda: exchanged_decoy_failures(options)))
    runs.append(("failed_strict_run_never_opens_its_output_for_writing", lambda: watched_output_failures(options)))
    runs.append(("strict_standard_output_without_any_temporary_directory_is_held_in_memory",
                 lambda: no_temporary_directory_failures(options)))
    runs.append(("strict_output_written_over_without_a_temporary_directory_says_so",
                 lambda: copy_in_without_temporary_directory_failures(options)))
    runs.append(("strict_output_written_over_on_a_full_file_system_is_left_as_it_was",
                 lambda: copy_in_on_a_full_file_system_failures(options, with_shim)))
    runs.append(("strict_output_written_over_on_a_full_copy_on_write_file_system_is_left_as_it_was",
                 lambda: copy_in_on_a_copy_on_write_file_system_failures(options)))
    runs.append(("strict_output_written_over_where_no_spool_can_be_made_says_why",
                 lambda: spool_refused_for_copy_in_failures(options) if with_shim else no_shim))
    runs.append(("signal_while_held_output_is_handed_on_waits_for_the_whole_text",
                 lambda: (signal_during_held_copy_out_failures(options), None)))
    runs.append(("output_planted_in_a_sticky_directory_is_never_written_or_waited_on",
                 lambda: planted_in_a_sticky_directory_failures(options)))
    runs.append(("fifo_exchanged_in_for_the_template_is_never_waited_on", lambda: fifo_exchanged_in_failures(options)))
    runs.append(("concurrent_streams_to_one_output_leave_one_whole", lambda: (concurrent_streams_failures(options), None)))
    runs.append(("every_mode_waits_for_the_targets_lock_and_reads_it_after",
                 lambda: locked_target_failures(options)))
    runs.append(("a_lock_held_for_ever_is_waited_for_ten_seconds", lambda: foreign_lock_failures(options)))
    runs.append(("streamed_output_replaced_meanwhile_is_not_a_success",
                 through_the_shim(streamed_output_replaced_failures)))
    runs.append(("patch_in_place_follows_a_streamed_run_of_the_same_file",
                 lambda: (patch_after_a_streamed_run_failures(options), None)))
    runs.append(("concurrent_replacements_leave_a_winners_text",
                 lambda: (concurrent_replacements_failures(options), None)))
    runs.append(("file_renamed_in_without_locks_is_named_for_what_happened",
                 through_the_shim(replaced_without_locks_failures)))
    runs.append(("strict_replacement_where_every_file_shows_as_everyones_needs_no_change_of_mode",
                 through_the_shim(replaced_where_files_show_as_everyones_failures)))
    runs.append(("decoy_under_the_temporary_name_is_never_put_in_place",
                 through_the_shim(decoy_under_the_temporary_name_failures)))
    runs.append(("mode_and_owner_changed_during_the_run_are_kept",
                 through_the_shim(changed_while_running_failures)))

    return run_rows(runs, options.pattern)

if __name__ == "__main__":
    sys.exit(main())
