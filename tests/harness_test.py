#!/usr/bin/env python3
"""Checks the harness that the tables of binary tests share: a row that
misspells a key or holds a value of the wrong kind stops its table before
any row runs, the platform keys apply only where they belong, and the scan
for temporary files looks everywhere under a row's directory.

    harness_test.py
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [TESTS, os.path.join(TESTS, "faults")]

import cli_test  # noqa: E402
import faults_test  # noqa: E402
import huge_test  # noqa: E402
from harness import RowError, leftover_temporaries  # noqa: E402

CLI = dict(name="row", args=["{dir}/t"])
FAULT = dict(name="row", args=["t", "out"])
HUGE = dict(name="row", size=1, make=lambda size: iter([b""]), expected=None)

# Each: the table's row type, a well-formed row, the keys that spoil it,
# and what the refusal must say.
REFUSED = [
    (cli_test.Case, CLI, dict(afterr={"out": None}), "unknown key 'afterr' (did you mean 'after'?)"),
    (cli_test.Case, CLI, dict(stdout="text"), "stdout is 'text', not bytes"),
    (cli_test.Case, CLI, dict(status=True), "status is True, not int"),
    (cli_test.Case, CLI, dict(after={"out": "text"}), "after is {'out': 'text'}"),
    (cli_test.Case, CLI, dict(platforms=["linux"]), "platforms is ['linux']"),
    (cli_test.Case, CLI, dict(stdout_to=("t", "appnd")), "stdout_to is ('t', 'appnd')"),
    (cli_test.Case, CLI, dict(windows=dict(stdot=b"")), "windows keys: unknown key 'stdot'"),
    (cli_test.Case, CLI, dict(posix=dict(modes={"t": "640"})), "posix keys: modes is {'t': '640'}"),
    (cli_test.Case, CLI, dict(windows=dict(platforms=["posix"])), "windows keys: unknown key 'platforms'"),
    (cli_test.Case, dict(args=[]), {}, "missing 1 required keyword-only argument: 'name'"),
    (faults_test.Case, FAULT, dict(outt="absent"), "unknown key 'outt' (did you mean 'out'?)"),
    # What a file holds is one of the known kinds, or the row would check nothing.
    (faults_test.Case, FAULT, dict(out="hole"), "out is 'hole'"),
    (faults_test.Case, FAULT, dict(stdout="prefx"), "stdout is 'prefx'"),
    (faults_test.Case, dict(name="row", args=["t", "output"]), {}, "args is ['t', 'output']"),
    (huge_test.Case, HUGE, dict(expect=None), "unknown key 'expect'"),
    (huge_test.Case, HUGE, dict(make=b"{%"), "make is b'{%'"),
]


class TypedRows(unittest.TestCase):
    def test_a_spoilt_row_is_refused_with_its_name_and_key(self):
        for row_type, good, spoilt, message in REFUSED:
            with self.subTest(row=row_type.__module__, keys=spoilt, message=message):
                with self.assertRaises(RowError) as refusal:
                    row_type(**{**good, **spoilt})
                self.assertIn(message, str(refusal.exception))
                self.assertTrue(str(refusal.exception).startswith(f"row {good.get('name', 'without a name')}"))

    def test_platform_keys_apply_on_their_platform_only(self):
        row = cli_test.Case(**CLI, stdout=b"both\n", windows=dict(stdout=b"windows\n", modes={}),
                            modes={"t": 0o640})
        self.assertEqual((row.for_platform("posix").stdout, row.for_platform("posix").modes),
                         (b"both\n", {"t": 0o640}))
        self.assertEqual((row.for_platform("windows").stdout, row.for_platform("windows").modes),
                         (b"windows\n", {}))

    def test_a_misspelled_key_in_a_table_fails_the_script(self):
        """The tables as ctest runs them, each with one real row's key
        misspelled: the script stops before running a row and says why."""
        spoilings = [("cli_test.py", "after={\"out\": None}),", "afterr={\"out\": None}),"),
                     ("faults/faults_test.py", "out=\"absent\"),", "outt=\"absent\"),")]
        for script, right, wrong in spoilings:
            with self.subTest(script=script), tempfile.TemporaryDirectory(prefix="envfill-harness-") as directory:
                with open(os.path.join(TESTS, script)) as file:
                    text = file.read()
                self.assertIn(right, text)
                spoilt = os.path.join(directory, os.path.basename(script))
                with open(spoilt, "w") as file:
                    file.write(text.replace(right, wrong, 1))
                result = subprocess.run([sys.executable, spoilt, "--binary", "/nonexistent", "--shim", "/nonexistent",
                                         "--version", "1.0.0"], capture_output=True, text=True,
                                        env={**os.environ, "PYTHONPATH": TESTS})
                self.assertNotEqual(result.returncode, 0)
                self.assertRegex(result.stderr, r"RowError: row \w+: unknown key '" + re.escape(wrong.split("=")[0]))
                self.assertNotIn("passed", result.stdout)


class LeftoverScan(unittest.TestCase):
    def test_finds_temporaries_in_subdirectories_and_nothing_else(self):
        with tempfile.TemporaryDirectory(prefix="envfill-harness-") as directory:
            for path in ["out", "sub/.envfill-a1b2c3", ".envfill-d4e5f6", "sub/envfill-not-ours", ".envfill"]:
                os.makedirs(os.path.dirname(os.path.join(directory, path)), exist_ok=True)
                open(os.path.join(directory, path), "wb").close()
            self.assertEqual(leftover_temporaries(directory), [".envfill-d4e5f6", "sub/.envfill-a1b2c3"])


if __name__ == "__main__":
    unittest.main()
