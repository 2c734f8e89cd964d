#!/usr/bin/env python3
"""Checks the README against the tool: runs its two set-up commands as
written, each in a fresh copy of the source tree (the first one with
GoogleTest hidden from CMake, as on a machine with only CMake and a
compiler), runs the Usage example, and runs every row of the
placeholder-rules table against the built binary.

    readme_check.py --source . --scratch DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAILED: " + what, file=sys.stderr)


def section(readme, title):
    match = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    if not match:
        sys.exit(f"the README has no section '{title}'")
    return match.group(1)


def code_blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)


def copy_tree(source, destination):
    """The files git knows of, as a fresh clone would hold them, with any
    change not yet committed."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    for path in filter(None, listed):
        origin = os.path.join(source, path)
        if not os.path.lexists(origin):
            continue
        target = os.path.join(destination, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)


def shell(command, directory, env):
    return subprocess.run(["sh", "-c", command], cwd=directory, env=env, capture_output=True)


def plain_env(**extra):
    return {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", "/root"), "LC_ALL": "C", **extra}


def check_setup(readme, source, scratch):
    """Returns the binary that the first command built."""
    blocks = code_blocks(section(readme, "Set-up"), "sh")
    if len(blocks) != 2 or any(len(b.strip().splitlines()) != 1 for b in blocks):
        sys.exit(f"the Set-up section should hold two one-line sh commands, it holds {blocks}")
    build_and_run, build_and_test = (b.strip() for b in blocks)

    # A toolchain file that CMake reads from the environment, as if
    # GoogleTest were not installed; the command itself runs as written.
    bare = os.path.join(scratch, "bare")
    copy_tree(source, bare)
    no_gtest = os.path.join(scratch, "no-googletest.cmake")
    with open(no_gtest, "w") as file:
        file.write("set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)\n")
    env = plain_env(CMAKE_TOOLCHAIN_FILE=no_gtest, USER="readme", SHELL="/bin/sh")
    run = shell(build_and_run, bare, env)
    out = run.stdout.decode(errors="replace")
    with open(os.path.join(source, "examples", "greeting.tmpl")) as file:
        expected = (file.read().replace("{%USER%}", "readme").replace("{%PWD%}", bare)
                    .replace("{%SHELL%}", "/bin/sh").replace("{%ENVFILL_EXAMPLE_UNSET%}", "[%ENVFILL_EXAMPLE_UNSET%]"))
    if run.returncode != 0:
        fail(f"the first set-up command exited {run.returncode} without GoogleTest:\n{out}{run.stderr.decode()}")
    elif "Tests not configured" not in out:
        fail("the first set-up command configured the tests although GoogleTest was hidden")
    elif not out.endswith(expected):
        fail(f"the first set-up command printed\n{out[-400:]}\nexpected it to end with\n{expected}")
    else:
        print("set-up command 1 (no GoogleTest): built and ran the example, tests not configured")
    # Its build tree must not let ctest pass with no test run.
    ctest = subprocess.run(["ctest", "--test-dir", "build"], cwd=bare, env=env, capture_output=True)
    if ctest.returncode == 0:
        fail("ctest passed in a build tree without the tests")

    full = os.path.join(scratch, "full")
    copy_tree(source, full)
    run = shell(build_and_test, full, plain_env())
    out = run.stdout.decode(errors="replace")
    summary = re.search(r"^100% tests passed, 0 tests failed out of (\d+)$", out, re.M)
    if run.returncode != 0 or not summary:
        fail(f"the second set-up command exited {run.returncode}:\n{out[-3000:]}{run.stderr.decode()[-2000:]}")
    elif "command_line" not in out or "tests_need_googletest" in out:
        fail("the second set-up command did not run the test suite")
    else:
        print(f"set-up command 2: {summary.group(1)} tests passed")
    return os.path.join(bare, "build", "envfill")


def check_usage(readme, binary, scratch):
    """Every `$ ` line of the Usage example, run in a scratch directory with
    envfill on PATH, prints the lines that follow it."""
    (block,) = [b for b in code_blocks(section(readme, "Usage"), "sh") if b.startswith("$ ")]
    directory = os.path.join(scratch, "usage")
    os.makedirs(directory)
    env = plain_env()
    env["PATH"] = os.path.dirname(binary) + os.pathsep + env["PATH"]
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append([line[2:], []])
        else:
            steps[-1][1].append(line)
    for command, lines in steps:
        run = shell(command, directory, env)
        expected = "".join(line + "\n" for line in lines)
        if run.returncode != 0 or run.stdout.decode() != expected:
            fail(f"Usage example '{command}' exited {run.returncode} and printed {run.stdout!r}, not {expected!r}")
    print(f"Usage example: {len(steps)} commands as shown", flush=True)


def unquote(cell):
    """The texts in backticks of a table cell, split at ' / '."""
    return [re.fullmatch(r"`(.*)`", part.strip()).group(1) for part in cell.split(" / ")]


def check_rules_table(readme, binary, scratch):
    text = section(readme, "Placeholder rules")
    setting = re.search(r"With\s+`A=(\w*)`,\s+`C=(\w*)`,\s+`B`\s+set\s+to\s+the\s+empty\s+string\s+and\s+`Z`\s+not\s+set", text)
    if not setting:
        sys.exit("the placeholder rules no longer say which variables their table assumes")
    base = plain_env(A=setting.group(1), C=setting.group(2), B="")
    rows = [line for line in text.splitlines() if line.startswith("| `")]
    if not rows:
        sys.exit("the placeholder-rules table has no rows")
    template_path = os.path.join(scratch, "rule.tmpl")
    for row in rows:
        template_cell, output_cell = [cell.strip() for cell in row.strip("|").split("|")][:2]
        env = dict(base)
        extra = re.fullmatch(r"(`.*`) with `(\w+)=(.*)`", template_cell)
        if extra:
            template_cell = extra.group(1)
            env[extra.group(2)] = extra.group(3)
        templates, outputs = unquote(template_cell), unquote(output_cell)
        if len(templates) != len(outputs):
            sys.exit(f"row {row}: {len(templates)} templates, {len(outputs)} outputs")
        for template, expected in zip(templates, outputs):
            with open(template_path, "w") as file:
                file.write(template)
            run = subprocess.run([binary, template_path], env=env, capture_output=True)
            if run.returncode != 0 or run.stdout.decode() != expected:
                fail(f"table row '{template}' gave {run.stdout!r} (status {run.returncode}), the README says {expected!r}")
    print(f"placeholder-rules table: {len(rows)} rows checked")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    with open(os.path.join(source, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    binary = check_setup(readme, source, options.scratch)
    if os.access(binary, os.X_OK):
        check_usage(readme, binary, options.scratch)
        check_rules_table(readme, binary, options.scratch)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} README checks failed")
    print("README checks passed")


if __name__ == "__main__":
    main()
