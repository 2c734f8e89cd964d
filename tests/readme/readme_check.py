#!/usr/bin/env python3
"""Checks the README against the tool: runs its two set-up commands as
written, each in a fresh copy of the source tree (the first one with
GoogleTest hidden from CMake, as on a machine with only CMake and a
compiler), runs the Usage example, every row of the placeholder-rules
table, every example of the settings table, strict mode's table of lines
and its closing counts, the settings' fault lines, a message with the
system's reason, both sides of the envsubst table's rows, the options
table against --help, the transcripts of the defaults, keeping, listing and many-templates
sections, and the recipes;
and checks that the tool's own reasons that the README gives are texts of
the front end, that the settings table, the manual page, the tool's --help
text and the settings the tool reads name the same settings, and that the
manual page's SYNOPSIS is the usage line the tool prints.

    readme_check.py --source . --scratch DIR

Run as root, the container entrypoint recipe also runs as an unprivileged
user on a file it may write in a directory it may not, as in a non-root
image.
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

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
    """The fenced blocks of `text` whose fence names `language` ("" for
    none), in order."""
    blocks, current, fence = [], None, None
    for line in text.splitlines(keepends=True):
        if current is None and line.startswith("```"):
            fence, current = line[3:].strip(), []
        elif current is not None and line.rstrip("\n") == "```":
            if fence == language:
                blocks.append("".join(current))
            current = None
        elif current is not None:
            current.append(line)
    return blocks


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
    # Where GoogleTest is installed, the first command still builds the
    # tool alone: no test program is built.
    tool_only = os.path.join(scratch, "tool-only")
    copy_tree(source, tool_only)
    run = shell(build_and_run, tool_only, plain_env(USER="readme", SHELL="/bin/sh"))
    built_tests = [name for name in ("envfill_unit_tests", "envfill_differential_tests")
                   if os.path.exists(os.path.join(tool_only, "build", "tests", name))]
    if run.returncode != 0 or built_tests:
        fail(f"the first set-up command with GoogleTest installed exited {run.returncode} and built {built_tests}")
    else:
        print("set-up command 1 (GoogleTest installed): built the tool alone")

    # CI runs the test command as written on its clean tree before this
    # check; the README need only still give that very command.
    ran_by = os.environ.get("ENVFILL_CI_RAN_TEST_COMMAND")
    if ran_by:
        with open(ran_by, encoding="utf-8") as file:
            if build_and_test not in (line.strip() for line in file):
                fail(f"the README's test command {build_and_test!r} is not the one {ran_by} runs")
            else:
                print(f"set-up command 2: run as written by {ran_by}")
        return os.path.join(bare, "build", "envfill")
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


def table_rows(text):
    """The body rows of the first Markdown table in `text`, as lists of
    cells; a cell may hold "|" escaped as "\\|"."""
    lines = []
    for line in text.splitlines():
        if line.startswith("|"):
            lines.append(line)
        elif lines:
            break
    return [[cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            for line in lines[2:]]


def unquote(cell):
    """The texts in backticks of a table cell, split at ' / '."""
    return [re.fullmatch(r"`(.*)`", part.strip()).group(1) for part in cell.split(" / ")]


def first_code(cell):
    """The first text in backticks of a table cell, or None."""
    match = re.search(r"`([^`]*)`", cell)
    return match.group(1) if match else None


def path_env(binary, **extra):
    env = plain_env(**extra)
    env["PATH"] = os.path.dirname(binary) + os.pathsep + env["PATH"]
    return env


def fresh_directory(scratch, name, files):
    directory = tempfile.mkdtemp(prefix=name + "-", dir=scratch)
    for path, text in files.items():
        with open(os.path.join(directory, path), "w") as file:
            file.write(text)
    return directory


def shown(run):
    return f"status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr[-600:]!r}"


def rules_environment(readme):
    text = section(readme, "Placeholder rules")
    setting = re.search(r"With\s+`A=(\w*)`,\s+`C=(\w*)`,\s+`B`\s+set\s+to\s+the\s+empty\s+string\s+and\s+`Z`\s+not\s+set", text)
    if not setting:
        sys.exit("the placeholder rules no longer say which variables their table assumes")
    return plain_env(A=setting.group(1), C=setting.group(2), B="")


def check_rule(binary, scratch, env, template, expected, where):
    template_path = os.path.join(scratch, "rule.tmpl")
    with open(template_path, "w") as file:
        file.write(template)
    run = subprocess.run([binary, template_path], env=env, capture_output=True)
    if run.returncode != 0 or run.stdout.decode() != expected:
        fail(f"{where} row '{template}' gave {run.stdout!r} (status {run.returncode}), it says {expected!r}")


def check_rules_table(readme, binary, scratch):
    base = rules_environment(readme)
    rows = table_rows(section(readme, "Placeholder rules"))
    if not rows:
        sys.exit("the placeholder-rules table has no rows")
    for row in rows:
        template_cell, output_cell = row[:2]
        env = dict(base)
        extra = re.fullmatch(r"(`.*`) with `(\w+)=(.*)`", template_cell)
        if extra:
            template_cell = extra.group(1)
            env[extra.group(2)] = extra.group(3)
        templates, outputs = unquote(template_cell), unquote(output_cell)
        if len(templates) != len(outputs):
            sys.exit(f"row {row}: {len(templates)} templates, {len(outputs)} outputs")
        for template, expected in zip(templates, outputs):
            check_rule(binary, scratch, env, template, expected, "the README's rules table")


def check_man_rules_table(readme, source, binary, scratch):
    """The manual page's table of placeholder rules, with the README's
    variables: each template gives its output."""
    with open(os.path.join(source, "man", "envfill.1"), encoding="utf-8") as file:
        man = file.read()
    table = re.search(r"^\.TS\nl l\.\nTemplate\tOutput\n_\n(.*?)^\.TE$", man, re.M | re.S)
    if not table:
        sys.exit("the manual page has no table of placeholder rules")
    base = rules_environment(readme)
    for line in table.group(1).splitlines():
        template, expected = line.split("\t")
        check_rule(binary, scratch, base, template, expected, "the manual page's rules table")


def settings_table(readme):
    """The settings table as {name: (default, example, prints)}, and the
    line that the examples' file `t` holds."""
    text = section(readme, "Settings")
    fixture = re.search(r"`t` is a file holding the line `([^`]*)`", text)
    if not fixture:
        sys.exit("the settings section no longer says what its examples' file `t` holds")
    table = {}
    for row in table_rows(text):
        if len(row) != 5:
            sys.exit(f"settings table row {row}: expected setting, default, effect, example, prints")
        table[first_code(row[0])] = (row[1].replace("`", ""), first_code(row[3]), first_code(row[4]))
    if not table:
        sys.exit("the settings table has no rows")
    return table, fixture.group(1)


def check_settings_table(readme, binary, scratch):
    """Every example of the settings table prints what the table says."""
    table, fixture = settings_table(readme)
    for name, (_, example, prints) in table.items():
        if example is None or prints is None:
            fail(f"settings table row {name} has no example to run")
            continue
        directory = fresh_directory(scratch, "setting", {"t": fixture + "\n"})
        run = shell(example, directory, path_env(binary))
        if run.stdout.decode(errors="replace") != prints + "\n":
            fail(f"settings table example '{example}' gave {shown(run)}; the README says it prints {prints!r}")


def settings_the_tool_reads(source):
    """The settings the front end asks the environment for: each a string
    literal of its own in front/."""
    names = set()
    front = os.path.join(source, "front")
    for entry in sorted(os.listdir(front)):
        if entry.endswith((".cpp", ".hpp")):
            with open(os.path.join(front, entry), encoding="utf-8") as file:
                names.update(re.findall(r'"(ENVFILL_[A-Z_]+)"', file.read()))
    return names


def man_section(man, title):
    match = re.search(r"^\.SH " + re.escape(title) + r"\n(.*?)(?=^\.SH |\Z)", man, re.M | re.S)
    if not match:
        sys.exit(f"the manual page has no section {title}")
    return match.group(1)


def check_settings_agree(readme, source, binary):
    """The README's settings table, the manual page's ENVIRONMENT section,
    the tool's --help text and the settings the tool reads name the same
    settings, with the same defaults in the two documents."""
    table, _ = settings_table(readme)
    with open(os.path.join(source, "man", "envfill.1"), encoding="utf-8") as file:
        man = file.read()
    man_defaults = dict(re.findall(r"^\.B (ENVFILL_[A-Z_]+)\nDefault: (.*)\.$", man_section(man, "ENVIRONMENT"), re.M))
    readme_defaults = {name: default for name, (default, _, _) in table.items()}
    if man_defaults != readme_defaults:
        fail(f"the manual page's settings {man_defaults} differ from the README's {readme_defaults}")
    read = settings_the_tool_reads(source)
    if read != set(table):
        fail(f"the tool reads the settings {sorted(read)}, the README's table names {sorted(table)}")
    run = subprocess.run([binary, "--help"], env=plain_env(), capture_output=True)
    help_text = run.stdout.decode(errors="replace")
    absent = [name for name in table if name not in help_text]
    if run.returncode != 0 or absent:
        fail(f"envfill --help ({shown(run)}) does not name {absent}")


def check_arguments(source, binary):
    """--help and -h print the usage line to standard output, --version the
    version, and the manual page's SYNOPSIS begins with the usage line."""
    with open(os.path.join(source, "CMakeLists.txt")) as file:
        version = re.search(r"^project\(envfill VERSION ([0-9.]+)", file.read(), re.M).group(1)
    usage = subprocess.run([binary], env=plain_env(), capture_output=True)
    usage_line = (usage.stderr.decode(errors="replace").splitlines() or [""])[-1]
    arguments = re.fullmatch(r"usage: \S+ (.*)", usage_line)
    if usage.returncode != 255 or not arguments:
        fail(f"envfill without arguments gave {shown(usage)}, not the usage line")
        return
    for option in ["--help", "-h"]:
        run = subprocess.run([binary, option], env=plain_env(), capture_output=True)
        shows_usage = re.search(r"^usage: \S+ " + re.escape(arguments.group(1)) + "$", run.stdout.decode(errors="replace"), re.M)
        if run.returncode != 0 or not shows_usage:
            fail(f"envfill {option} gave {shown(run)}, without the usage line {usage_line!r}")
    run = subprocess.run([binary, "--version"], env=plain_env(), capture_output=True)
    if run.returncode != 0 or run.stdout.decode() != f"envfill {version}\n":
        fail(f"envfill --version gave {shown(run)}, not 'envfill {version}'")
    rendered = subprocess.run(["groff", "-t", "-man", "-Tascii", "-P-cbou", "-rLL=200n", "-rcR=1",
                               os.path.join(source, "man", "envfill.1")], capture_output=True, check=True)
    synopsis = re.search(r"^SYNOPSIS\n\s+(.*)$", rendered.stdout.decode(), re.M)
    if not synopsis or synopsis.group(1).strip() != "envfill " + arguments.group(1):
        fail(f"the manual page's SYNOPSIS begins {synopsis and synopsis.group(1)!r}, "
             f"the tool's usage line is {usage_line!r}")


# How to make each gap of the strict lines table, keyed by its first cell;
# a row the README adds without a way to make it here fails the check.
STRICT_GAP_TEMPLATES = {
    "`{%PORT%}`, not set": "{%PORT%}\n",
    "`{%PORT%;`": "{%PORT%;\n",
    "`{%HOST}`": "{%HOST}\n",
    "`{%}`": "{%}\n",
    "`{%OPEN` at the end of the input": "{%OPEN",
    "`{%` cut at a piece boundary": "a" * 2046 + "{%A%}\n",
    "`%}` of `{%A%}` cut at a piece boundary": "a" * 2043 + "{%A%}TAIL\n",
    "a NUL byte": "a\0b\n",
}


def strict_run(binary, scratch, template, **extra):
    directory = fresh_directory(scratch, "strict", {})
    with open(os.path.join(directory, "t"), "w") as file:
        file.write(template)
    return subprocess.run([binary, "t"], cwd=directory, env=plain_env(ENVFILL_STRICT="1", ENVFILL_QUIET="1", **extra),
                          capture_output=True)


def check_strict_lines(readme, binary, scratch):
    """Each row of strict mode's table of lines is the one line a strict
    run on that gap gives, after `t:1: `; the closing counts the README
    shows are what a run with that many more names and gaps ends with."""
    text = section(readme, "Strict mode")
    tables = re.findall(r"^\| in the template \| strict line \|\n(?:^\|.*\n)+", text, re.M)
    if not tables:
        sys.exit("strict mode no longer has its table of lines")
    for row in table_rows(tables[0]):
        template = STRICT_GAP_TEMPLATES.get(row[0])
        if template is None:
            fail(f"strict lines table row '{row[0]}': the check does not know how to make that gap")
            continue
        run = strict_run(binary, scratch, template, A="1")
        expected = "t:1: " + first_code(row[1]) + "\n"
        if run.returncode != 255 or run.stdout or run.stderr.decode(errors="replace") != expected:
            fail(f"strict lines table row '{row[0]}' gave {shown(run)}; the README says {expected!r}")
    counts = re.findall(r"`t: (Couldn't fill (?:(\d+) more names?)?(?: and )?(?:(\d+) more gaps?)?)`", text)
    if not counts:
        sys.exit("strict mode no longer shows its closing count")
    for line, names, gaps in counts:
        names, gaps = int(names or 0), int(gaps or 0)
        # A hundred names fill the listed lines; what comes after is counted.
        template = "".join("{%%N%d%%}\n" % i for i in range(100 + names)) + "{%}\n" * gaps
        run = strict_run(binary, scratch, template)
        last = (run.stderr.decode(errors="replace").splitlines() or [""])[-1]
        if run.returncode != 255 or last != "t: " + line:
            fail(f"strict mode's count '{line}': a run with {names} more names and {gaps} more gaps ended {last!r}")


def check_fault_lines(readme, source, binary, scratch):
    """The settings' fault lines that the README shows are what the tool
    says for those values; the message example with the system's reason is
    what it says; the tool's own reasons are texts that front/ or files/ holds
    (in a source or a header)."""
    text = section(readme, "Settings")
    lines = re.findall(r"^Couldn't use .*$", text, re.M)
    if not lines:
        sys.exit("the settings section no longer shows a fault line")
    for line in lines:
        value = re.match(r'Couldn\'t use (ENVFILL_\w+) value "(.*?)" \(', line)
        entry = re.match(r"Couldn't use ENVFILL_ALLOW entry (\S+) \(", line)
        setting = {value.group(1): value.group(2)} if value else {"ENVFILL_ALLOW": entry.group(1)}
        directory = fresh_directory(scratch, "fault", {"t": "x\n"})
        run = subprocess.run([binary, "t"], cwd=directory, env=plain_env(ENVFILL_QUIET="1", **setting), capture_output=True)
        if run.returncode != 255 or run.stdout or run.stderr.decode(errors="replace") != line + "\n":
            fail(f"the setting {setting} gave {shown(run)}; the README says {line!r}")
    messages = section(readme, "Messages and exit status")
    example = re.search(r"`Couldn't open ([^\s<`]+) \(read mode\): ([^`<]+)`", messages)
    if not example:
        sys.exit("the messages section no longer shows a message with the system's reason")
    directory = fresh_directory(scratch, "reason", {})
    run = subprocess.run([binary, example.group(1)], cwd=directory, env=plain_env(ENVFILL_QUIET="1"), capture_output=True)
    if run.returncode != 255 or run.stderr.decode(errors="replace") != example.group(0).strip("`") + "\n":
        fail(f"envfill {example.group(1)} gave {shown(run)}; the README says {example.group(0)}")
    own = re.search(r"the tool's own\s+where it refused by itself: (.*?)\. `Couldn't fill`", messages, re.S)
    if not own:
        sys.exit("the messages section no longer lists the tool's own reasons")
    held = ""
    for folder in ("front", "files"):
        for entry in sorted(os.listdir(os.path.join(source, folder))):
            if entry.endswith((".cpp", ".hpp")):
                with open(os.path.join(source, folder, entry), encoding="utf-8") as file:
                    held += file.read()
    for reason in re.findall(r"`([^`]*)`", own.group(1).replace("\n", " ")):
        if '"' + reason + '"' not in held:
            fail(f"the README gives the reason {reason!r}, which neither front/ nor files/ holds")


def check_envsubst_table(readme, binary, scratch):
    """Both sides of each row of the envsubst table, each on its own
    template, give the same result: the file `out` where a command writes
    one, else standard output. kubectl is a stand-in that keeps what it was
    sent; the envfill side of a kubectl row also runs once with a variable
    missing, and must send nothing and fail."""
    text = section(readme, "Coming from envsubst")
    fixture = re.search(r"`t` is `([^`]*)` for envsubst and `([^`]*)` for envfill, with `(\w+)=(\w*)` and "
                        r"`(\w+)=(\w*)` exported", text)
    if not fixture:
        sys.exit("the envsubst section no longer says what `t` holds")
    for_envsubst, for_envfill = fixture.group(1), fixture.group(2)
    variables = {fixture.group(3): fixture.group(4), fixture.group(5): fixture.group(6)}
    stand_ins = fresh_directory(scratch, "stand-ins", {"kubectl": '#!/bin/sh\ncat > "$KUBECTL_RECEIVED"\n'})
    os.chmod(os.path.join(stand_ins, "kubectl"), 0o755)

    def run(command, template, env):
        # A row about many templates has its template as t.template, and
        # its result in conf.d/t.
        many = ".template" in command
        directory = fresh_directory(scratch, "envsubst-row", {"t.template" if many else "t": template + "\n"})
        if many:
            os.makedirs(os.path.join(directory, "conf.d"))
        received = os.path.join(directory, "kubectl-received")
        env = dict(env, KUBECTL_RECEIVED=received)
        env["PATH"] = stand_ins + os.pathsep + env["PATH"]
        done = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=directory, env=env, capture_output=True)
        result = done.stdout
        for kept in ["out", "kubectl-received", "conf.d/t"]:
            if os.path.exists(os.path.join(directory, kept)):
                with open(os.path.join(directory, kept), "rb") as file:
                    result = kept.encode() + b": " + file.read()
        return done, result

    rows = table_rows(text)
    for row in rows:
        envsubst_command, envfill_command = first_code(row[0]), first_code(row[1])
        env = path_env(binary, **variables)
        theirs, their_result = run(envsubst_command, for_envsubst, env)
        ours, our_result = run(envfill_command, for_envfill, env)
        # Text kept as written is each tool's own placeholder syntax.
        if "--keep" in envfill_command:
            our_result = our_result.replace(b"{%", b"${").replace(b"%}", b"}")
        if theirs.returncode != 0 or ours.returncode != 0 or their_result != our_result:
            fail(f"envsubst table: '{envsubst_command}' gave {their_result!r} ({shown(theirs)}), "
                 f"'{envfill_command}' gave {our_result!r} ({shown(ours)})")
        if "kubectl" in envfill_command:
            missing = dict(env)
            del missing[list(variables)[-1]]
            ours, our_result = run(envfill_command, for_envfill, missing)
            if ours.returncode != 255 or our_result != b"kubectl-received: ":
                fail(f"envsubst table: '{envfill_command}' with a variable missing sent {our_result!r} "
                     f"({shown(ours)}); the README says it sends nothing and exits 255")


def check_feature_transcripts(readme, source, binary, scratch):
    """The `$ ` transcripts of the sections on options' features print
    what they show, run in a directory holding the examples."""
    for title in ["Defaults", "Keeping text as written", "Listing names", "Many templates in one call"]:
        blocks = [b for b in code_blocks(section(readme, title), "sh") if b.startswith("$ ")]
        if not blocks:
            fail(f"the section '{title}' has no transcript")
        for block in blocks:
            directory = fresh_directory(scratch, "feature", {})
            shutil.copytree(os.path.join(source, "examples"), os.path.join(directory, "examples"))
            got, expected = transcript_matches(block, directory, path_env(binary))
            if got != expected:
                fail(f"the '{title}' transcript printed\n{got}\nthe README shows\n{expected}")


def check_options_table(readme, binary):
    """Every option of the README's options table is one --help lists, and
    each setting it names is a row of the settings table."""
    text = section(readme, "Usage")
    match = re.search(r"^\| option \| does \| setting \|\n(?:^\|.*\n)+", text, re.M)
    if not match:
        sys.exit("the Usage section has no table of options")
    help_text = subprocess.run([binary, "--help"], env=plain_env(), capture_output=True).stdout.decode()
    settings, _ = settings_table(readme)
    for row in table_rows(match.group(0)):
        options = re.findall(r"`(-[-a-z]+)", row[0])
        unknown = [option for option in options if not re.search(r"(^|[ ,])" + re.escape(option) + r"\b", help_text, re.M)]
        setting = re.match(r"`(ENVFILL_\w+)=", row[2])
        if not options or unknown or (setting and setting.group(1) not in settings):
            fail(f"options table row {row}: options {unknown or options} not in --help, or its setting unknown")


def recipe(readme, title):
    text = section(readme, "Recipes")
    match = re.search(r"^### " + re.escape(title) + r"\n(.*?)(?=^### |\Z)", text, re.M | re.S)
    if not match:
        sys.exit(f"the recipes have no '{title}'")
    return match.group(1)


def transcript_matches(block, directory, env):
    """Runs the `$ ` lines of a transcript as one script, standard error
    with standard output, and compares what it prints with the other lines."""
    commands = [line[2:] for line in block.splitlines() if line.startswith("$ ")]
    expected = "".join(line + "\n" for line in block.splitlines() if not line.startswith("$ "))
    run = subprocess.run(["sh", "-c", "\n".join(commands) + "\n"], cwd=directory, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return run.stdout.decode(errors="replace"), expected


def check_entrypoint(readme, source, binary, scratch):
    """The entrypoint recipe's transcript, and, as root, the recipe itself
    run as an unprivileged user who may write the configuration file but
    not its root-owned directory: a run with every variable set writes it
    and hands over; one with a variable missing leaves it as it was."""
    text = recipe(readme, "Container entrypoint")
    (transcript,) = [b for b in code_blocks(text, "") if b.startswith("$ ")]
    tree = fresh_directory(scratch, "transcript", {})
    os.makedirs(os.path.join(tree, "examples"))
    shutil.copy(os.path.join(source, "examples", "app.conf.tmpl"), os.path.join(tree, "examples"))
    got, expected = transcript_matches(transcript, tree, path_env(binary))
    if got != expected:
        fail(f"the entrypoint recipe's transcript printed\n{got}\nthe README shows\n{expected}")
    if os.geteuid() != 0:
        print("entrypoint recipe: NOT run as another user (needs root)", file=sys.stderr)
        return
    (script,) = [b for b in code_blocks(text, "sh") if b.startswith("#!/bin/sh")]
    root = tempfile.mkdtemp(prefix="image-", dir=scratch)
    os.chmod(root, 0o755)
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy(binary, os.path.join(root, "bin", "envfill"))
    app = os.path.join(root, "etc", "app")
    os.makedirs(app)
    for directory in [scratch, root, os.path.join(root, "etc"), app]:
        os.chmod(directory, os.stat(directory).st_mode | 0o755)
    shutil.copy(os.path.join(source, "examples", "app.conf.tmpl"), os.path.join(app, "app.conf.tmpl"))
    config = os.path.join(app, "app.conf")
    with open(config, "w") as file:
        file.write("as it was\n")
    os.chown(config, 65534, 65534)
    entrypoint = os.path.join(root, "entrypoint.sh")
    with open(entrypoint, "w") as file:
        file.write(script.replace("/etc/app/", app + "/"))
    os.chmod(entrypoint, 0o755)
    values = {"APP_HOST": "0.0.0.0", "APP_PORT": "8080", "DATABASE_URL": "postgres://db/app"}
    with open(os.path.join(app, "app.conf.tmpl")) as file:
        expected = file.read()
    for name, value in values.items():
        expected = expected.replace("{%" + name + "%}", value)
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", entrypoint, "cat", config]
    env = {"PATH": os.path.join(root, "bin") + ":/usr/bin:/bin", "LC_ALL": "C"}
    missing = subprocess.run(as_user, cwd=root, env=dict(env, APP_HOST="0.0.0.0", APP_PORT="8080"), capture_output=True)
    with open(config) as file:
        kept = file.read()
    if missing.returncode != 255 or missing.stdout or kept != "as it was\n":
        fail(f"the entrypoint with DATABASE_URL missing gave {shown(missing)} and left {kept!r}")
    written = subprocess.run(as_user, cwd=root, env=dict(env, **values), capture_output=True)
    with open(config) as file:
        now = file.read()
    owner = os.stat(config)
    if written.returncode != 0 or written.stdout.decode() != expected or now != expected or owner.st_uid != 65534:
        fail(f"the entrypoint as a non-root user gave {shown(written)}; the file holds {now!r}, owner {owner.st_uid}")


def check_loop(readme, binary, scratch):
    """The loop recipe fills every template of a directory, and stops at a
    failing one with messages that name it."""
    (script,) = code_blocks(recipe(readme, "Many files in a loop"), "sh")
    directory = fresh_directory(scratch, "loop", {"a.conf.tmpl": "a={%A%}\n", "b.conf.tmpl": "b={%B%}\n"})
    script = script.replace("/etc/app/", directory + "/")
    run = subprocess.run(["sh", "-c", script], cwd=directory, env=path_env(binary, A="1", B="2"), capture_output=True)
    filled = {}
    for name in ["a.conf", "b.conf"]:
        if os.path.exists(os.path.join(directory, name)):
            with open(os.path.join(directory, name)) as file:
                filled[name] = file.read()
    if run.returncode != 0 or run.stdout or run.stderr or filled != {"a.conf": "a=1\n", "b.conf": "b=2\n"}:
        fail(f"the loop recipe gave {shown(run)} and wrote {filled}")
    os.remove(os.path.join(directory, "b.conf"))
    run = subprocess.run(["sh", "-c", script], cwd=directory, env=path_env(binary, A="1"), capture_output=True)
    named = run.stderr.decode(errors="replace").startswith(os.path.join(directory, "b.conf.tmpl") + ":1: ")
    if run.returncode != 1 or os.path.exists(os.path.join(directory, "b.conf")) or not named:
        fail(f"the loop recipe with B missing gave {shown(run)}; it should stop, name b.conf.tmpl, write no b.conf")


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
        scratch = options.scratch
        checks = [
            ("the Usage example", lambda: check_usage(readme, binary, scratch)),
            ("the placeholder-rules table", lambda: check_rules_table(readme, binary, scratch)),
            ("the manual page's placeholder-rules table", lambda: check_man_rules_table(readme, source, binary, scratch)),
            ("the settings table's examples", lambda: check_settings_table(readme, binary, scratch)),
            ("the settings in the README, the manual page, --help and front/",
             lambda: check_settings_agree(readme, source, binary)),
            ("--help, -h, --version and the SYNOPSIS", lambda: check_arguments(source, binary)),
            ("strict mode's lines and counts", lambda: check_strict_lines(readme, binary, scratch)),
            ("the fault lines and reasons in messages", lambda: check_fault_lines(readme, source, binary, scratch)),
            ("the envsubst table, both sides of each row", lambda: check_envsubst_table(readme, binary, scratch)),
            ("the options table against --help and the settings", lambda: check_options_table(readme, binary)),
            ("the transcripts of the defaults, keeping, listing and many-templates sections",
             lambda: check_feature_transcripts(readme, source, binary, scratch)),
            ("the container entrypoint recipe", lambda: check_entrypoint(readme, source, binary, scratch)),
            ("the loop recipe", lambda: check_loop(readme, binary, scratch)),
        ]
        for title, check in checks:
            before = len(FAILURES)
            check()
            print(f"{title}: " + ("passed" if len(FAILURES) == before else "FAILED"), flush=True)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} README checks failed:\n" + "\n".join(" - " + what.splitlines()[0] for what in FAILURES))
    print("README checks passed")


if __name__ == "__main__":
    main()
