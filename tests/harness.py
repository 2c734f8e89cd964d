"""What the tables of tests that run the envfill binary share: typed rows
that refuse a key or a value they do not know, the banner that starts
every run's standard error, one run of the tool with its streams set up as
a row asks, the scan for temporary files left behind, and the loop that
runs the rows and gives the exit status."""
import collections.abc
import dataclasses
import difflib
import os
import subprocess
import typing

PLATFORMS = ("posix", "windows")
# The tool's temporary files start so, beside the file they will replace.
TEMPORARY_PREFIX = ".envfill-"


def banner(version):
    """The first bytes of every run's standard error."""
    return b"envfill " + version.encode() + b" - fills a template from the environment\n\n\n"


# ---- Typed rows ----

class RowError(TypeError):
    """A row that names a key its table does not have, or holds a value of
    the wrong kind: the table refuses to run rather than ignore it."""


def conforms(value, annotation):
    """Whether `value` is of the type `annotation` spells, for the types
    rows are made of: classes, Any, Optional and Union, Literal, Callable,
    and list, tuple and dict of those."""
    if annotation is typing.Any:
        return True
    origin, arguments = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is typing.Union:
        return any(conforms(value, argument) for argument in arguments)
    if origin is typing.Literal:
        return value in arguments
    if origin is collections.abc.Callable:
        return callable(value)
    if origin is list:
        return isinstance(value, list) and all(conforms(item, arguments[0]) for item in value)
    if origin is tuple:
        if not isinstance(value, tuple):
            return False
        if len(arguments) == 2 and arguments[1] is Ellipsis:
            return all(conforms(item, arguments[0]) for item in value)
        return len(value) == len(arguments) and all(map(conforms, value, arguments))
    if origin is dict:
        return isinstance(value, dict) and all(conforms(key, arguments[0]) and conforms(item, arguments[1])
                                               for key, item in value.items())
    if annotation is type(None):
        return value is None
    # True and False are ints to Python, never to a row.
    if annotation is int and isinstance(value, bool):
        return False
    return isinstance(value, annotation)


def spelled(annotation):
    return getattr(annotation, "__name__", None) if isinstance(annotation, type) else str(annotation).replace(
        "typing.", "")


def typed_row(cls):
    """Makes `cls` a table's row: a frozen dataclass whose fields are given
    by keyword; an unknown key or a value not of its field's type raises
    RowError, naming the row. A "posix" or "windows" field holds the keys
    of the row as they differ on that platform, checked the same way;
    for_platform(name) gives the row as it runs there."""
    cls = dataclasses.dataclass(frozen=True, kw_only=True)(cls)
    hints = typing.get_type_hints(cls)
    fields = {field.name for field in dataclasses.fields(cls)}
    overridable = fields - {"name", "platforms", *PLATFORMS}
    made = cls.__init__

    def refuse(where, problem):
        raise RowError(f"row {where}: {problem}")

    def refuse_unknown(where, keys, allowed):
        for key in sorted(set(keys) - allowed):
            close = difflib.get_close_matches(key, allowed, n=1)
            refuse(where, f"unknown key {key!r}" + (f" (did you mean {close[0]!r}?)" if close else ""))

    def __init__(self, **keys):
        where = keys.get("name", "without a name")
        refuse_unknown(where, keys, fields)
        try:
            made(self, **keys)
        except TypeError as error:
            refuse(where, str(error))
        for field in fields:
            value = getattr(self, field)
            if not conforms(value, hints[field]):
                refuse(where, f"{field} is {value!r}, not {spelled(hints[field])}")
        for platform in fields & set(PLATFORMS):
            override = getattr(self, platform)
            refuse_unknown(f"{where}, {platform} keys", override, overridable)
            for field, value in override.items():
                if not conforms(value, hints[field]):
                    refuse(f"{where}, {platform} keys", f"{field} is {value!r}, not {spelled(hints[field])}")

    def for_platform(self, platform):
        return dataclasses.replace(self, **getattr(self, platform, {}))

    cls.__init__ = __init__
    cls.for_platform = for_platform
    return cls


def empty(kind=dict):
    """The default of a field that holds a list or a dict: a new empty one."""
    return dataclasses.field(default_factory=kind)


# ---- One run of the tool ----

def run_tool(command, environment, cwd=None, stdout_file=None, close_stdin=False, close_stdout=False,
             prepare=None, timeout=120):
    """Runs `command` with standard input empty or closed; standard output
    goes to `stdout_file`, is closed, or is captured, and standard error is
    captured. `prepare` runs in the child before the exec. Gives the
    finished process, whose stdout is b"" when it was not captured, or None
    when the run did not end within `timeout` seconds (it is killed)."""
    closed = [0] * close_stdin + [1] * close_stdout

    def set_up_child():
        for descriptor in closed:
            os.close(descriptor)
        if prepare:
            prepare()

    stdout = stdout_file or (subprocess.DEVNULL if close_stdout else subprocess.PIPE)
    try:
        result = subprocess.run(command, env=environment, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, timeout=timeout,
                                preexec_fn=set_up_child if closed or prepare else None)
    except subprocess.TimeoutExpired:
        return None
    if result.stdout is None:
        result.stdout = b""
    return result


def shorten(value):
    """A value as a failure shows it: whole when short, else its start and size."""
    text = repr(value)
    return text if len(text) <= 200 else text[:120] + f"... ({len(value)} bytes)"


def mismatches(checks):
    """A failure for each (what, expected, actual) whose two differ."""
    return [f"{what}: expected {shorten(expected)}, got {shorten(actual)}"
            for what, expected, actual in checks if expected != actual]


def contents(path):
    """The bytes of the file at `path`, or None when there is none (a link
    that leads nowhere included)."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


def leftover_temporaries(directory):
    """The tool's temporary files anywhere under `directory`, as paths
    relative to it: a new output may be made in a subdirectory."""
    return sorted(os.path.relpath(os.path.join(root, name), directory)
                  for root, _, names in os.walk(directory) for name in names if name.startswith(TEMPORARY_PREFIX))


# ---- The loop over the rows ----

def run_rows(runs, pattern=""):
    """Runs each (name, run) whose name holds `pattern`, prints a line for
    each and the closing count, and gives the exit status. A run gives a
    list of failures (empty when the row passed), or a pair (failures,
    reason) whose reason, when set, skips the row. Fails when no row
    passed."""
    passed = failed = skipped = 0
    for name, run in runs:
        if pattern not in name:
            continue
        outcome = run()
        failures, skip_reason = outcome if isinstance(outcome, tuple) else (outcome, None)
        if skip_reason:
            skipped += 1
            print(f"skip {name}: {skip_reason}")
        elif failures:
            failed += 1
            print(f"FAIL {name}")
            for failure in failures:
                print(f"     {failure}")
        else:
            passed += 1
            print(f"ok   {name}")
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed or not passed else 0
