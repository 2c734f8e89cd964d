#!/usr/bin/env python3
"""What the command-line table cannot show of envfill.exe under Wine: a
batch file's view of the exit status, variables whose names leave the code
page or whose values are not UTF-16, a second process holding the output,
a console, and a run ended by taskkill. Each row notes where Wine differs
from Windows and what it shows instead.

    windows_test.py --binary build-win/envfill.exe --launch build-win/launch.exe
                    [--pass-env NAME,NAME] [-k PATTERN]

Wine must be set up (WINEPREFIX) and its server running; LANG=C.UTF-8
makes Wine read the command line and the environment as UTF-8.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import banner, leftover_temporaries, run_rows  # noqa: E402

VERSION = "1.0.0"
WRITE_MODE = " (write mode): "


def crlf(text):
    return text.replace(b"\n", b"\r\n")


class Rows:
    def __init__(self, options):
        self.options = options
        self.environment = {name: os.environ[name] for name in options.pass_env if name in os.environ}
        self.environment["LANG"] = "C.UTF-8"

    def run(self, arguments, directory, env=None, launch=(), stdin=subprocess.DEVNULL, timeout=60):
        """Runs envfill.exe in `directory` with `arguments`; through the
        launcher, with its NAME=VALUE settings, when `launch` has any."""
        command = ["wine"]
        if launch:
            command += [self.options.launch, *launch, "--"]
        command += [self.options.binary, *arguments]
        return subprocess.run(command, cwd=directory, env={**self.environment, **(env or {})}, stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def expect(self, result, status, stdout=None, stderr=None):
        failures = []
        if result.returncode != status:
            failures.append(f"status {result.returncode}, expected {status}")
        if stdout is not None and result.stdout != crlf(stdout):
            failures.append(f"stdout {result.stdout!r}, expected {crlf(stdout)!r}")
        if stderr is not None and result.stderr != crlf(banner(VERSION) + stderr):
            failures.append(f"stderr {result.stderr!r}, expected {crlf(banner(VERSION) + stderr)!r}")
        return failures

    # ---- The exit status as batch files see it ----

    def batch_file_sees_a_failure_with_if_errorlevel_1(self):
        """cmd's "if errorlevel 1" takes 1 and above for a failure: -1
        never matched it. From a Linux shell both read 255."""
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "run.bat"), "wb") as script:
                script.write(crlf(b"@echo off\n\"" + self.windows_path(self.options.binary).encode() +
                                  b"\" missing.tmpl 2>NUL\n"
                                  b"if errorlevel 1 (echo failed %ERRORLEVEL%) else (echo passed %ERRORLEVEL%)\n"))
            result = subprocess.run(["wine", "cmd", "/c", "run.bat"], cwd=directory, env=self.environment,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    timeout=60)
            return [] if result.stdout.strip() == b"failed 255" else [f"the batch file printed {result.stdout!r}"]

    def windows_path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    # ---- Variables that Wine takes only from a Windows program ----

    def variable_name_beyond_the_code_page_is_found(self):
        """Wine passes no variable with a non-ASCII name from Linux; the
        launcher sets it with the wide call, as a Windows program would."""
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "t"), "wb") as template:
                template.write("{%ÜBER%}|{%Ωμέγα%}|{%\xff%}\n".encode() + b"{%\xc3%}\n")
            result = self.run(["t"], directory, launch=["ÜBER=über", "Ωμέγα=日本"])
            return self.expect(result, 0, stdout="über|日本|[%ÿ%]\n".encode() + b"[%\xc3%]\n")

    def value_that_is_not_utf16_gets_the_marker_and_fails_a_strict_run(self):
        """A lone surrogate has no UTF-8 form: never "?" or U+FFFD."""
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "t"), "wb") as template:
                template.write(b"[{%S%}] [{%P%}]\n")
            failures = self.expect(self.run(["t"], directory, launch=["S=a\\uD800b", "P=\\uD83D\\uDE00"]), 0,
                                   stdout="[[%S%]] [😀]\n".encode())
            failures += self.expect(self.run(["t"], directory, launch=["S=a\\uDC00", "P=x", "ENVFILL_STRICT=1"]), 255,
                                    stdout=b"", stderr=b"t:1: Couldn't fill {%S%} (value is not valid UTF-16)\n")
            return failures

    def standard_output_is_held_in_any_temporary_folder_or_in_memory(self):
        """A temporary folder beyond the code page (a profile such as
        C:\\Users\\Δημήτρης) holds the text; where no temporary folder works,
        memory does. Wine sets TMP and TEMP itself: the launcher sets them."""
        failures = []
        for folder, made in [("Δημήτρης", True), ("no such folder", False)]:
            with tempfile.TemporaryDirectory() as directory:
                with open(os.path.join(directory, "t"), "wb") as template:
                    template.write(b"x={%A%}\n")
                if made:
                    os.mkdir(os.path.join(directory, folder))
                temporary = self.windows_path(os.path.join(directory, folder))
                result = self.run(["t"], directory, launch=[f"TMP={temporary}", f"TEMP={temporary}",
                                                            "ENVFILL_STRICT=1", "A=alpha"])
                failures += [f"{folder}: {failure}"
                             for failure in self.expect(result, 0, stdout=b"x=alpha\n", stderr=b"")]
        return failures

    # ---- A second process holding the output ----

    def hold(self, how, path, seconds):
        holder = subprocess.Popen(["wine", self.options.launch, how, path, str(seconds)], cwd=os.path.dirname(path),
                                  env=self.environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        if holder.stdout.readline().strip() != b"held":
            holder.kill()
            raise RuntimeError(f"the launcher could not hold {path}")
        return holder

    def streamed_runs_into_one_output_follow_one_another(self):
        """Another run's lock is waited for, so that two runs' text never
        interleaves in one file; after ten seconds the run gives up."""
        failures = []
        for seconds, status in [(3, 0), (14, 255)]:
            with tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "out")
                for name, text in [("t", b"new={%A%}\n"), ("out", b"old")]:
                    with open(os.path.join(directory, name), "wb") as file:
                        file.write(text)
                holder = self.hold("--hold-lock", out, seconds)
                started = time.monotonic()
                result = self.run(["t", "out"], directory, env={"A": "alpha"})
                waited = time.monotonic() - started
                holder.wait(timeout=30)
                with open(out, "rb") as file:
                    written = file.read()
                if status == 0:
                    failures += self.expect(result, 0, stdout=b"\n", stderr=b"")
                    if waited < seconds - 1 or written != b"new=alpha\r\n":
                        failures.append(f"held {seconds} s: waited {waited:.1f} s, out is {written!r}")
                else:
                    failures += self.expect(result, 255, stderr=b"Couldn't open out" + WRITE_MODE.encode()
                                            + b"another process holds its lock\n")
                    if not 9 <= waited < seconds - 1 or written != b"old":
                        failures.append(f"held {seconds} s: gave up after {waited:.1f} s, out is {written!r}")
        return failures

    def strict_run_tells_why_it_cannot_replace_the_output(self):
        """A file held open without sharing, and a read-only one (Wine shows
        a file without write permission as read-only): the system's reason,
        never "another file took its place meanwhile"."""
        failures = []
        for how in ["unshared", "read-only"]:
            with tempfile.TemporaryDirectory() as directory:
                out = os.path.join(directory, "out")
                for name, text in [("t", b"new={%A%}\n"), ("out", b"old")]:
                    with open(os.path.join(directory, name), "wb") as file:
                        file.write(text)
                holder = None
                if how == "unshared":
                    holder = self.hold("--hold-unshared", out, 5)
                else:
                    os.chmod(out, 0o444)
                result = self.run(["t", "out"], directory, env={"A": "alpha", "ENVFILL_STRICT": "1"})
                if holder:
                    holder.kill()
                    holder.wait()
                failures += [f"{how}: {failure}" for failure in
                             self.expect(result, 255, stdout=b"",
                                         stderr=b"Couldn't open out" + WRITE_MODE.encode() + b"Permission denied\n")]
                with open(out, "rb") as file:
                    if file.read() != b"old":
                        failures.append(f"{how}: out was changed")
        return failures

    # ---- A console ----

    def console(self, command, directory, env):
        """What a console shows of `command` run by cmd: Wine makes its
        console on a pseudo-terminal, which `script` gives it."""
        result = subprocess.run(["script", "-qec", f"wine cmd /c \"{command}\"", "/dev/null"], cwd=directory,
                                env={**self.environment, **env}, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=60)
        # Wine draws its console with terminal controls: a run of spaces as
        # a cursor move, the cursor hidden while it draws.
        shown = re.sub(rb"\x1b\[(\d*)C", lambda move: b" " * int(move.group(1) or 1), result.stdout)
        return re.sub(rb"\x1b\[[?\d;]*[A-Za-z]", b"", shown)

    def nul_writes_nothing_on_a_console_and_con_writes_to_it(self):
        """NUL and the console are different files: the expansion into NUL
        never shows on the screen, and CON gets it even with standard output
        sent to NUL."""
        failures = []
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "t"), "wb") as template:
                template.write(b"secret={%A%}\n")
            exe = self.windows_path(self.options.binary)
            shown = self.console(f"{exe} t NUL", directory, {"A": "hunter2", "ENVFILL_QUIET": "1"})
            if b"hunter2" in shown:
                failures.append(f"envfill t NUL showed {shown!r}")
            shown = self.console(f"{exe} t CON >NUL", directory, {"A": "hunter2", "ENVFILL_QUIET": "1"})
            if b"secret=hunter2" not in shown:
                failures.append(f"envfill t CON showed {shown!r}")
        return failures

    def console_shows_names_and_values_beyond_the_code_page(self):
        """Messages and text reach a console through the wide call, which
        Wine's console turns into the terminal's UTF-8."""
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "t"), "wb") as template:
                template.write(b"{%A%}\n")
            exe = self.windows_path(self.options.binary)
            shown = self.console(f"{exe} t & {exe} Ωμέγα.tmpl", directory, {"A": "café Ωμέγα 日本"})
            failures = []
            for expected in ["café Ωμέγα 日本", "Couldn't open Ωμέγα.tmpl (read mode): No such file or directory"]:
                if expected.encode() not in shown:
                    failures.append(f"the console does not show {expected!r}: {shown!r}")
            return failures

    # ---- A run ended from outside ----

    def taskkill_leaves_no_temporary_file(self):
        """taskkill /F ends a process with no chance to clean up: the new
        file is one that the system deletes with its last handle."""
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "out"), "wb") as file:
                file.write(b"old")
            run = subprocess.Popen(["wine", self.options.binary, "-", "out"], cwd=directory,
                                   env={**self.environment, "ENVFILL_STRICT": "1"}, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                run.stdin.write(b"line one\n")
                run.stdin.flush()
                deadline = time.monotonic() + 30
                while not leftover_temporaries(directory) and time.monotonic() < deadline:
                    time.sleep(0.1)
                if not leftover_temporaries(directory):
                    return ["the run made no new file beside out"]
                subprocess.run(["wine", "taskkill", "/F", "/IM", os.path.basename(self.options.binary)],
                               env=self.environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
                run.wait(timeout=30)
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
            time.sleep(0.5)
            failures = []
            left = leftover_temporaries(directory)
            if left:
                failures.append(f"left behind: {left}")
            with open(os.path.join(directory, "out"), "rb") as file:
                if file.read() != b"old":
                    failures.append("out was changed")
            return failures


ROWS = [
    "batch_file_sees_a_failure_with_if_errorlevel_1",
    "variable_name_beyond_the_code_page_is_found",
    "value_that_is_not_utf16_gets_the_marker_and_fails_a_strict_run",
    "standard_output_is_held_in_any_temporary_folder_or_in_memory",
    "streamed_runs_into_one_output_follow_one_another",
    "strict_run_tells_why_it_cannot_replace_the_output",
    "nul_writes_nothing_on_a_console_and_con_writes_to_it",
    "console_shows_names_and_values_beyond_the_code_page",
    "taskkill_leaves_no_temporary_file",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--launch", required=True)
    parser.add_argument("--pass-env", default="")
    parser.add_argument("-k", dest="pattern", default="")
    options = parser.parse_args()
    options.binary = os.path.abspath(options.binary)
    options.launch = os.path.abspath(options.launch)
    options.pass_env = [name for name in options.pass_env.split(",") if name]
    rows = Rows(options)
    return run_rows([(name, getattr(rows, name)) for name in ROWS], options.pattern)


if __name__ == "__main__":
    sys.exit(main())
