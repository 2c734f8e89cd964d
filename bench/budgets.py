#!/usr/bin/env python3
"""Checks the speed and memory budgets of envfill; exits 1 when one is broken.

Each speed figure is measured against the program that sets its limit, in
the same run: the floor reader (bench/floor_reader.cpp) for text to a file,
cat for a pipe and for starting up, envsubst for expansion, envfill itself
with a small environment for a large one, plain text for hostile inputs.
Every command runs once per round, in an order that rotates from round to
round, for ROUNDS rounds; a figure is the ratio of the commands' medians.
Beside it stands the spread: the lowest and highest ratio of one round.
bench/README.md says what each budget measures and why its target is what
it is.

Usage: budgets.py --envfill PATH --portable PATH --static PATH --runner PATH --reader PATH [--workdir DIR]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402

MB = 1000 * 1000
ROUNDS = 15
# Names of 13 to 20 bytes, as deployments name their settings.
REALISTIC_NAMES = ["DATABASE_HOST", "DATABASE_PASSWORD", "SERVICE_ACCOUNT", "REDIS_CACHE_URL",
                   "KAFKA_BROKER_LIST", "LOG_LEVEL_DEFAULT", "OTEL_SERVICE_NAME", "IMAGE_REPOSITORY",
                   "DEPLOY_ENVIRONMENT", "AWS_DEFAULT_REGION", "HTTP_LISTEN_PORT", "METRICS_ENDPOINT",
                   "SENTRY_DSN_BACKEND", "FEATURE_FLAGS_URL", "SMTP_RELAY_HOST", "CLUSTER_NAMESPACE",
                   "STORAGE_BUCKET_NAME", "TLS_CERTIFICATE_PATH", "QUEUE_VISIBILITY_MS", "APP_RELEASE_TAG"]
# The variables that bench/hostile.sh sets for its shapes.
HOSTILE_VARIABLES = {"A": "alpha", "V": "v" * 259}
HOSTILE_MIB = 64
# The two figures whose spread on a shared VM comes from outside the tool
# hold in CI within this factor of their target; bench/README.md says why.
NOISY_MARGIN = {"pipe": 1.25, "lookups": 1.5}
# Hostile shapes whose time is bound by work that every placeholder or
# every line needs, above the 3x target or too near it for CI to hold
# (bench/README.md gives each floor and why): they stay targets and print
# as not met when they miss, and CI fails only when one of them grows past
# this guard, about one and a half times its floor.
FLOOR_GUARD = {"placeholders_in_text": 7, "nul_bytes": 4.5, "one_long_line": 8}
# Sparse text to a file was held at 1.7 x cat before its target against the
# floor reader was set; while that target is missed the old budget still
# holds, so that the figure can get no worse than it was allowed to be.
SPARSE_STANDING_BAR = 1.7
# Likewise the 40,000-variable lookups, held at 1.5 x a 1,000-variable
# environment on placeholders naming the first 1,000 before their target
# against 50 variables with every name used was set.
LOOKUPS_STANDING_BAR = 1.5


class Timer:
    """Times commands in alternating rounds."""

    def __init__(self, bench):
        self.bench = bench

    def rounds(self, commands, rounds=ROUNDS):
        """commands: name -> (argv, stdin, output, environment, runs[,
        prepare]), `prepare` the runner's options for what it does before
        each run. The seconds per run of each command, one sample a round."""
        names = list(commands)
        samples = {name: [] for name in names}
        for number in range(rounds):
            shift = number % len(names)
            for name in names[shift:] + names[:shift]:
                argv, stdin, output, environment, runs, *prepare = commands[name]
                samples[name].append(self.bench.run(argv, stdin, environment, runs, output,
                                                    prepare[0] if prepare else ())[0])
        return samples


def figure(samples, numerator, denominator, net=None):
    """The ratio of medians, and the lowest and highest ratio of a round.
    `net` maps a name to the name whose time is taken off it first."""
    net = net or {}

    def value(name, index=None):
        pick = (lambda name: samples[name][index]) if index is not None else \
            (lambda name: statistics.median(samples[name]))
        return pick(name) - (pick(net[name]) if name in net else 0)

    ratio = value(numerator) / value(denominator)
    per_round = [value(numerator, i) / value(denominator, i) for i in range(len(samples[numerator]))]
    return ratio, min(per_round), max(per_round)


class Verdicts:
    def __init__(self):
        self.broken = []

    def ratio(self, label, measured, target, at_most, noisy=None, floor_guard=None, standing=None,
              reported=False):
        """`standing` is (label, measured, bar): the budget CI held this
        figure to before its target was set, which still holds while the
        target is not met. A `reported` figure is printed with its verdict
        but fails nothing: CI does not hold it yet."""
        value, low, high = measured
        met = value <= target if at_most else value >= target
        sign = "<=" if at_most else ">="
        if met:
            verdict = "held"
        elif reported:
            verdict = "NOT met, reported (not held by CI yet)"
        elif noisy is not None and value <= target * NOISY_MARGIN[noisy]:
            verdict = f"NOT met, held within the noise margin x{NOISY_MARGIN[noisy]:g}"
        elif floor_guard is not None and value <= floor_guard:
            verdict = f"NOT met, bound by its floor, held below the guard {floor_guard:g}"
        elif standing is not None and standing[1][0] <= standing[2]:
            verdict = f"NOT met; the standing budget {standing[0]} {standing[1][0]:.2f} <= {standing[2]:g} holds"
        else:
            verdict = "BROKEN"
            if standing is not None:
                verdict += f", and the standing budget {standing[0]} {standing[1][0]:.2f} > {standing[2]:g}"
            self.broken.append(label)
        print(f"  {label:<58} {value:6.2f}  ({low:.2f}-{high:.2f})   target {sign} {target:g}: {verdict}",
              flush=True)

    def finish(self):
        """Ends the run: status 1 naming each budget broken, else 0."""
        sys.exit("budgets broken: " + "; ".join(self.broken) if self.broken else 0)

    def memory(self, label, over):
        verdict = "held" if over <= 512 else "BROKEN"
        if over > 512:
            self.broken.append(label)
        print(f"  {label:<58} {over:+6.0f}   target <= +512: {verdict}", flush=True)


def write_lines(path, lines):
    with open(path, "w") as stream:
        stream.writelines(lines)


def all_names_corpus(path, names, repeats, rng):
    """Lines of two placeholders each that name every one of `names`
    `repeats` times, in random order."""
    order = names * repeats
    rng.shuffle(order)
    write_lines(path, (f"k{i}={{%{order[i]}%}}:{{%{order[i + 1]}%}}\n" for i in range(0, len(order) - 1, 2)))
    return len(order) // 2 * 2


def hostile_shapes(directory):
    """The inputs of bench/hostile.sh, each about HOSTILE_MIB MiB, made by
    the generator that script holds; a path for each name."""
    script = open(os.path.join(HERE, "hostile.sh")).read()
    begin = script.index("<<'PYTHON'\n") + len("<<'PYTHON'\n")
    generator = script[begin:script.index("\nPYTHON\n", begin)]
    os.makedirs(directory, exist_ok=True)
    subprocess.run([sys.executable, "-", directory, str(HOSTILE_MIB)], input=generator, text=True, check=True)
    return {name: os.path.join(directory, name) for name in sorted(os.listdir(directory))}


def tmpfs_directory(needed):
    """A new directory on a memory file system with `needed` bytes free, or
    None when there is none."""
    for root in ("/dev/shm", "/run/shm"):
        try:
            with open("/proc/mounts") as mounts:
                if not any(line.split()[1] == root and line.split()[2] == "tmpfs" for line in mounts):
                    continue
            status = os.statvfs(root)
        except OSError:
            continue
        if status.f_bavail * status.f_frsize >= needed and os.access(root, os.W_OK):
            return tempfile.mkdtemp(prefix="envfill-budgets-", dir=root)
    return None


def named_outputs(timer, verdicts, envfill, reader, template, environment, workdir):
    """The forms users run, each against the floor reader opening its
    output the same way, on the file system of `workdir`: a new file, an
    existing file emptied, and the template replaced in place."""
    new, out, in_place = (os.path.join(workdir, name) for name in ("new", "out", "in-place"))
    fresh = ("--fresh", new)
    timer.bench.run([envfill, template, out], "/dev/null", environment)
    samples = timer.rounds({
        "envfill_new": ([envfill, template, new], "/dev/null", "/dev/null", environment, 1, fresh),
        "reader_new": ([reader, "--new", new], template, "/dev/null", environment, 1, fresh),
        "envfill_out": ([envfill, template, out], "/dev/null", "/dev/null", environment, 1),
        "reader_out": ([reader, "--empty", out], template, "/dev/null", environment, 1),
    })
    verdicts.ratio("envfill t new: envfill / floor reader to a new file", figure(samples, "envfill_new", "reader_new"),
                   1.05, True, reported=True)
    verdicts.ratio("envfill t out (exists): envfill / floor reader, O_TRUNC",
                   figure(samples, "envfill_out", "reader_out"), 1.05, True, reported=True)
    restore = ("--restore", template, in_place)
    samples = timer.rounds({
        "envfill": ([envfill, in_place, in_place], "/dev/null", "/dev/null", environment, 1, restore),
        "reader": ([reader, "--replace", in_place], "/dev/null", "/dev/null", environment, 1, restore),
    })
    verdicts.ratio("envfill f f (in place): envfill / copy, fsync, rename", figure(samples, "envfill", "reader"),
                   1.15, True)
    for path in (new, out, in_place):
        if os.path.exists(path):
            os.remove(path)


def strict_runs(timer, verdicts, envfill, corpora):
    """Strict runs against plain ones into a new file on a memory file
    system, where no disk time hides what the checks cost. `corpora`:
    label -> (template, environment)."""
    size = max(os.path.getsize(template) for template, _ in corpora.values())
    directory = tmpfs_directory(3 * size)
    if directory is None:
        print("  strict runs on tmpfs: skipped, no memory file system with room", flush=True)
        return
    try:
        for label, (template, environment) in corpora.items():
            copy = os.path.join(directory, "template")
            shutil.copyfile(template, copy)
            new = os.path.join(directory, "new")
            fresh = ("--fresh", new)
            strict = dict(environment, ENVFILL_STRICT="1")
            samples = timer.rounds({
                "strict": ([envfill, copy, new], "/dev/null", "/dev/null", strict, 1, fresh),
                "plain": ([envfill, copy, new], "/dev/null", "/dev/null", environment, 1, fresh),
            })
            # Dense text's figure came as high as 1.13 on a busy VM: too
            # near its target for CI to hold it yet.
            verdicts.ratio(f"strict, {label}, to a new file on tmpfs: strict / plain", figure(samples, "strict", "plain"),
                           1.15, True, reported=label == "dense")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def lookups(timer, verdicts, envfill, cat, base, workdir, rng):
    """Lookups in an environment of 40,000 variables against one of 50."""
    bench = timer.bench
    output = bench.output
    # The same placeholders, 40 for each of 40,000 names or spread over
    # 50 names of the same length, each in an environment of just those
    # names. Starting any program with 40,000 variables costs the kernel
    # and the loader about 0.02 s, cat included: that is taken off.
    many_names = [f"APP_SETTING_{i:06d}" for i in range(40000)]
    few_names = many_names[:50]
    many_env = dict(base, **{name: f"value-{i}" for i, name in enumerate(many_names)})
    few_env = dict(base, **{name: f"value-{i}" for i, name in enumerate(few_names)})
    many_template, few_template = os.path.join(workdir, "many.tpl"), os.path.join(workdir, "few.tpl")
    all_names_corpus(many_template, many_names, 40, rng)
    all_names_corpus(few_template, few_names, 40 * 40000 // 50, rng)
    for template, env in ((many_template, many_env), (few_template, few_env)):
        bench.run([envfill, template], "/dev/null", env)
        with open(output, "rb") as stream:
            if b"[%" in stream.read():
                sys.exit(f"budgets.py: {os.path.basename(template)} left a placeholder without a value")
    empty = os.path.join(workdir, "empty")
    open(empty, "wb").close()
    # The budget this figure replaced, which still holds while the new
    # target is missed: 200,000 placeholders naming the first 1,000
    # variables, in an environment of those 1,000 and in one of 40,000.
    thousand_env = dict(base, **{name: f"value-{i}" for i, name in enumerate(many_names[:1000])})
    wide = compare.dense_corpus(workdir, "wide", 100_000, many_names[:1000], rng)
    bench.check_same_output(*wide, thousand_env)
    samples = timer.rounds({
        "many": ([envfill, many_template], "/dev/null", "/dev/null", many_env, 1),
        "few": ([envfill, few_template], "/dev/null", "/dev/null", few_env, 1),
        "many_start": ([cat, empty], "/dev/null", "/dev/null", many_env, 1),
        "few_start": ([cat, empty], "/dev/null", "/dev/null", few_env, 1),
        "wide_many": ([envfill, wide[0]], "/dev/null", "/dev/null", many_env, 1),
        "wide_few": ([envfill, wide[0]], "/dev/null", "/dev/null", thousand_env, 1),
        "thousand_start": ([cat, empty], "/dev/null", "/dev/null", thousand_env, 1),
    })
    standing = ("40,000 vs 1,000 variables, 200,000 placeholders",
                figure(samples, "wide_many", "wide_few",
                       net={"wide_many": "many_start", "wide_few": "thousand_start"}), LOOKUPS_STANDING_BAR)
    verdicts.ratio("40,000 variables, all named: cost per placeholder / 50's",
                   figure(samples, "many", "few", net={"many": "many_start", "few": "few_start"}), 2, True,
                   noisy="lookups", standing=standing)
    for path in wide:
        os.remove(path)
    os.remove(many_template)
    os.remove(few_template)


def pipe_on_another_core(timer, verdicts, envfill, cat, template, environment):
    """Sparse text to a pipe whose reader runs on another core than the
    writer, both held to their cores."""
    if len(os.sched_getaffinity(0)) < 2:
        print("  sparse to a pipe read on another core: skipped, one processor", flush=True)
        return
    samples = timer.rounds({
        "envfill": ([envfill, template], "/dev/null", "|other", environment, 1),
        "cat": ([cat, template], "/dev/null", "|other", environment, 1),
    })
    verdicts.ratio("sparse, 100 MB to a pipe read on another core: envfill / cat", figure(samples, "envfill", "cat"),
                   0.8, True, reported=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envfill", required=True)
    parser.add_argument("--portable", required=True, help="envfill built with ENVFILL_SIMD=OFF")
    parser.add_argument("--static", required=True, help="envfill built with ENVFILL_STATIC=ON")
    parser.add_argument("--runner", required=True)
    parser.add_argument("--reader", required=True, help="bench/floor_reader.cpp's program")
    parser.add_argument("--workdir")
    parser.add_argument("--only", choices=["outputs", "lookups"],
                        help="outputs: only the figures of named outputs, strict runs and the pipe to another core; "
                             "lookups: only the figures of large environments")
    args = parser.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="envfill-budgets-")
    os.makedirs(workdir, exist_ok=True)
    rng = random.Random(20240601)
    bench = compare.Bench(argparse.Namespace(runner=args.runner, envfill=args.envfill), workdir)
    timer = Timer(bench)
    envfill, cat, envsubst = bench.envfill, bench.cat, bench.envsubst
    portable, static, reader = (os.path.abspath(path) for path in (args.portable, args.static, args.reader))
    output = bench.output
    base = compare.base_environment()
    verdicts = Verdicts()
    print(f"  {'figure':<58} {'median':>6}  (spread)", flush=True)
    try:
        if args.only == "lookups":
            lookups(timer, verdicts, envfill, cat, base, workdir, rng)
            verdicts.finish()
        sparse = compare.sparse_corpus(workdir, "sparse", 100 * MB, rng)
        bench.check_same_output(*sparse, base)
        realistic = dict(base)
        for name in REALISTIC_NAMES:
            realistic[name] = f"{name.lower().replace('_', '-')}.internal:{rng.randrange(1, 65536)}"

        named_outputs(timer, verdicts, envfill, reader, sparse[0], base, workdir)
        pipe_on_another_core(timer, verdicts, envfill, cat, sparse[0], base)
        dense = compare.dense_corpus(workdir, "dense", 1_000_000, REALISTIC_NAMES, rng)
        strict_runs(timer, verdicts, envfill, {"sparse": (sparse[0], base), "dense": (dense[0], realistic)})
        if args.only == "outputs":
            verdicts.finish()

        samples = timer.rounds({
            "envfill": ([envfill, sparse[0]], "/dev/null", output, base, 1),
            "portable": ([portable, sparse[0]], "/dev/null", output, base, 1),
            "reader": ([reader], sparse[0], output, base, 1),
            "cat": ([cat, sparse[0]], "/dev/null", output, base, 1),
        })
        verdicts.ratio("sparse, 100 MB to a file: envfill / floor reader", figure(samples, "envfill", "reader"),
                       1.05, True, standing=("envfill / cat", figure(samples, "envfill", "cat"), SPARSE_STANDING_BAR))
        verdicts.ratio("portable build, same: envfill / floor reader", figure(samples, "portable", "reader"),
                       1.25, True)
        samples = timer.rounds({
            "envfill": ([envfill, sparse[0]], "/dev/null", "|", base, 1),
            "cat": ([cat, sparse[0]], "/dev/null", "|", base, 1),
        })
        verdicts.ratio("sparse, 100 MB to a pipe: envfill / cat", figure(samples, "envfill", "cat"), 0.8, True,
                       noisy="pipe")
        os.remove(sparse[1])

        startup = compare.startup_corpus(workdir, 40, rng)
        samples = timer.rounds({
            "envfill": ([envfill, startup[0]], "/dev/null", "/dev/null", base, 200),
            "static": ([static, startup[0]], "/dev/null", "/dev/null", base, 200),
            "cat": ([cat, startup[0]], "/dev/null", "/dev/null", base, 200),
        })
        verdicts.ratio("startup, 40 lines: envfill / cat", figure(samples, "envfill", "cat"), 1.10, True)
        verdicts.ratio("startup, 40 lines: static envfill / cat", figure(samples, "static", "cat"), 0.9, True)

        bench.check_same_output(*dense, realistic)
        samples = timer.rounds({
            "envfill": ([envfill, dense[0]], "/dev/null", "/dev/null", realistic, 1),
            "envsubst": ([envsubst], dense[1], "/dev/null", realistic, 1),
        })
        verdicts.ratio("dense, names of 13-20 bytes: envsubst / envfill", figure(samples, "envsubst", "envfill"),
                       5, False)

        big_env, big_names = compare.big_environment(3000, rng)
        big = compare.dense_corpus(workdir, "bigenv", 200_000, big_names, rng)
        bench.check_same_output(*big, big_env)
        samples = timer.rounds({
            "envfill": ([envfill, big[0]], "/dev/null", "/dev/null", big_env, 1),
            "envsubst": ([envsubst], big[1], "/dev/null", big_env, 1),
        })
        verdicts.ratio("3,000 variables: envsubst / envfill", figure(samples, "envsubst", "envfill"), 20, False)
        for path in dense + big:
            os.remove(path)

        lookups(timer, verdicts, envfill, cat, base, workdir, rng)

        # Time per byte of each hostile shape against plain text, per byte
        # read or, for an input that grows, per byte written.
        shapes = hostile_shapes(os.path.join(workdir, "hostile"))
        hostile_env = dict(base, **HOSTILE_VARIABLES)
        sizes = {}
        for name, path in shapes.items():
            bench.run([envfill, path], "/dev/null", hostile_env)
            sizes[name] = max(os.path.getsize(path), os.path.getsize(output))
        samples = timer.rounds({name: ([envfill, path], "/dev/null", "/dev/null", hostile_env, 1)
                                for name, path in shapes.items()})
        per_byte = {name: [seconds / sizes[name] for seconds in values] for name, values in samples.items()}
        for name in shapes:
            if name != "plain_text":
                verdicts.ratio(f"hostile {name}: per byte / plain text", figure(per_byte, name, "plain_text"), 3,
                               True, floor_guard=FLOOR_GUARD.get(name))
        shutil.rmtree(os.path.join(workdir, "hostile"))

        # Peak memory is the median of five runs: a run now and then maps a
        # few pages more.
        for label, size in (("1 MB", 1 * MB), ("1 GB", 1000 * MB)):
            template, substitution = compare.sparse_corpus(workdir, "rss", size, rng)
            peaks = {}
            for name, binary in (("envfill", envfill), ("cat", cat)):
                peaks[name] = statistics.median(bench.run([binary, template], "/dev/null", base)[1] for _ in range(5))
            verdicts.memory(f"peak RSS at {label}: envfill - cat (KiB)", peaks["envfill"] - peaks["cat"])
            os.remove(template)
            os.remove(substitution)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    verdicts.finish()


if __name__ == "__main__":
    main()
