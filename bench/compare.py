#!/usr/bin/env python3
"""Times envfill side by side with cat, GNU envsubst and the floor reader
(read, memchr for "{", copy, write: see bench/README.md) on generated corpora.

Every figure is the median of several rounds; within a round the commands
run one after the other, in an order that rotates from round to round, so
that a slow moment of the machine does not fall on one command only. Each
corpus exists twice, with {%NAME%} placeholders for envfill and with ${NAME}
for envsubst, and every variable it names is set to a usable value, so both
tools must produce the same bytes; the benchmark checks that they do before
it trusts a timing.

Usage: compare.py --envfill PATH --runner PATH --reader PATH [--quick] [--workdir DIR] [--setting NAME=VALUE]...
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

WORDS = ("the quick brown fox jumps over a lazy dog while servers listen on port "
         "eighty and proxies pass requests upstream with timeouts of thirty seconds").split()


class Sizes:
    def __init__(self, quick):
        mb = 1000 * 1000
        self.sparse_bytes = 8 * mb if quick else 250 * mb
        self.dense_lines = 100_000 if quick else 2_000_000
        self.big_environment = 3000
        self.startup_lines = 40
        self.startup_runs = 50 if quick else 300
        self.rss_small = 1 * mb
        self.rss_large = 20 * mb if quick else 1000 * mb
        self.rounds = 3 if quick else 5
        self.startup_rounds = 3 if quick else 9


def ordinary_line(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 14)))


def write_pair(path_envfill, path_envsubst, pieces, size):
    """Writes the repeated `pieces` (pairs of texts) until `size` bytes."""
    block_envfill = "".join(p[0] for p in pieces).encode()
    block_envsubst = "".join(p[1] for p in pieces).encode()
    with open(path_envfill, "wb") as out_envfill, open(path_envsubst, "wb") as out_envsubst:
        written = 0
        while written < size:
            out_envfill.write(block_envfill)
            out_envsubst.write(block_envsubst)
            written += len(block_envfill)


def sparse_corpus(directory, name, size, rng):
    """Ordinary text lines, one placeholder every 20 lines."""
    names = ["HOME", "USER", "SERVICE_NAME", "IMAGE_TAG", "REGION"]
    pieces = []
    for index in range(20000):
        line = ordinary_line(rng)
        if index % 20 == 0:
            var = rng.choice(names)
            pieces.append((f"{line} {{%{var}%}}\n", f"{line} ${{{var}}}\n"))
        else:
            pieces.append((line + "\n", line + "\n"))
    paths = (os.path.join(directory, name + ".tpl"), os.path.join(directory, name + ".sub"))
    write_pair(paths[0], paths[1], pieces, size)
    return paths


def dense_corpus(directory, name, lines, names, rng):
    """Short lines with two placeholders each."""
    pieces = []
    distinct = min(lines, 200_000)
    for index in range(distinct):
        first, second = rng.choice(names), rng.choice(names)
        pieces.append((f"k{index}={{%{first}%}}:{{%{second}%}}\n", f"k{index}=${{{first}}}:${{{second}}}\n"))
    size = sum(len(p[0]) for p in pieces) * (lines // distinct)
    paths = (os.path.join(directory, name + ".tpl"), os.path.join(directory, name + ".sub"))
    write_pair(paths[0], paths[1], pieces, size)
    return paths


def startup_corpus(directory, lines, rng):
    """A short template, like a container's configuration file."""
    pieces = []
    for index in range(lines):
        line = ordinary_line(rng)
        if index % 4 == 0:
            pieces.append((f"{line} {{%REGION%}}\n", f"{line} ${{REGION}}\n"))
        else:
            pieces.append((line + "\n", line + "\n"))
    paths = (os.path.join(directory, "startup.tpl"), os.path.join(directory, "startup.sub"))
    write_pair(paths[0], paths[1], pieces, 1)
    return paths


def base_environment():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
            "HOME": "/home/builder", "USER": "builder", "SERVICE_NAME": "checkout-api",
            "IMAGE_TAG": "2024.06.1-rc3", "REGION": "eu-west-1"}


def big_environment(count, rng):
    environment = base_environment()
    names = []
    for index in range(count):
        name = f"CI_VAR_{index:04d}_{rng.randrange(1 << 20):05x}"
        environment[name] = f"value-{index}-" + "x" * rng.randint(0, 40)
        names.append(name)
    return environment, names


def digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            hasher.update(block)
    return hasher.hexdigest()


class Bench:
    def __init__(self, args, workdir):
        self.runner = args.runner
        self.envfill = os.path.abspath(args.envfill)
        self.cat = shutil.which("cat")
        self.envsubst = shutil.which("envsubst")
        self.reader = os.path.abspath(args.reader) if getattr(args, "reader", None) else None
        self.workdir = workdir
        self.output = os.path.join(workdir, "output")
        if self.envsubst is None:
            sys.exit("envsubst not found (Debian package gettext-base)")

    def run(self, command, stdin, environment, runs=1, output=None, prepare=()):
        """Mean seconds per run and the peak RSS in KiB. The output goes to
        the bench's output file unless `output` names another, or is "|"
        for a pipe. `prepare` holds the runner's options for what it does
        before every run (--fresh PATH, --restore FROM PATH)."""
        result = subprocess.run([self.runner, *prepare, str(runs), stdin, output or self.output] + command,
                                env=environment, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"benchmark run failed: {' '.join(command)}\n{result.stderr}")
        seconds, peak = result.stdout.split()
        return float(seconds), int(peak)

    def commands(self, template, substitution):
        return {
            "envfill": ([self.envfill, template], "/dev/null"),
            "cat": ([self.cat, template], "/dev/null"),
            "envsubst": ([self.envsubst], substitution),
            "reader": ([self.reader], template),
        }

    def check_same_output(self, template, substitution, environment):
        """envfill and envsubst must agree, or the comparison means nothing."""
        digests = []
        for command, stdin in (([self.envfill, template], "/dev/null"), ([self.envsubst], substitution)):
            self.run(command, stdin, environment)
            digests.append(digest(self.output))
        if digests[0] != digests[1]:
            sys.exit(f"envfill and envsubst disagree on {os.path.basename(template)}")

    def time_rounds(self, commands, environment, rounds, runs=1, output=None):
        """Median seconds per run of each command, rotating their order."""
        names = list(commands)
        samples = {name: [] for name in names}
        for round_number in range(rounds):
            shift = round_number % len(names)
            for name in names[shift:] + names[:shift]:
                command, stdin = commands[name]
                seconds, _ = self.run(command, stdin, environment, runs, output)
                samples[name].append(seconds)
        return {name: statistics.median(values) for name, values in samples.items()}


def ratio_line(label, value, target, at_most):
    held = value <= target if at_most else value >= target
    sign = "<=" if at_most else ">="
    return f"  {label:<34} {value:8.2f}   (target {sign} {target:g}: {'met' if held else 'NOT met'})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envfill", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--reader", required=True, help="bench/floor_reader.cpp's program")
    parser.add_argument("--quick", action="store_true", help="small corpora, few rounds")
    parser.add_argument("--workdir", help="where to put the corpora (default: a new temporary directory)")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable added to every run's environment, such as ENVFILL_STRICT=1")
    args = parser.parse_args()

    sizes = Sizes(args.quick)
    workdir = args.workdir or tempfile.mkdtemp(prefix="envfill-bench-")
    os.makedirs(workdir, exist_ok=True)
    rng = random.Random(20240601)
    bench = Bench(args, workdir)
    try:
        print(f"envfill benchmark ({'quick' if args.quick else 'full'}), {os.cpu_count()} cores, corpora in {workdir}")
        results = []

        environment = base_environment()
        small_names = ["HOME", "USER", "SERVICE_NAME", "IMAGE_TAG", "REGION"]
        sparse = sparse_corpus(workdir, "sparse", sizes.sparse_bytes, rng)
        dense = dense_corpus(workdir, "dense", sizes.dense_lines, small_names, rng)
        big_env, big_names = big_environment(sizes.big_environment, rng)
        for setting in args.setting:
            name, _, value = setting.partition("=")
            environment[name] = big_env[name] = value
        big = dense_corpus(workdir, "bigenv", sizes.dense_lines, big_names, rng)
        startup = startup_corpus(workdir, sizes.startup_lines, rng)

        scenarios = [
            ("sparse", f"sparse: {os.path.getsize(sparse[0]) / 1e6:.0f} MB, a placeholder every 20 lines",
             sparse, environment, sizes.rounds, 1),
            ("pipe", "sparse, to a pipe", sparse, environment, sizes.rounds, 1),
            ("dense", f"dense: {sizes.dense_lines} lines, 2 placeholders each", dense, environment, sizes.rounds, 1),
            ("bigenv", f"big environment: dense with {sizes.big_environment} variables set", big, big_env,
             sizes.rounds, 1),
            ("startup", f"startup: {sizes.startup_lines}-line template, {sizes.startup_runs} runs a sample",
             startup, environment, sizes.startup_rounds, sizes.startup_runs),
        ]
        columns = ("envfill", "cat", "envsubst", "reader")
        print(f"\n{'':<58}" + "".join(f"{name:>11}" for name in columns) + "   (median seconds per run)")
        for key, label, (template, substitution), env, rounds, runs in scenarios:
            if key != "pipe":
                bench.check_same_output(template, substitution, env)
            medians = bench.time_rounds(bench.commands(template, substitution), env, rounds, runs,
                                        "|" if key == "pipe" else None)
            results.append((key, medians))
            print(f"{label:<58}" + "".join(f"{medians[name]:>11.4f}" for name in columns))

        figures = dict(results)
        print("\nratios" + (" (quick mode: the corpora are too small for the targets to apply)" if args.quick else ""))
        print(ratio_line("sparse: envfill / floor reader",
                         figures["sparse"]["envfill"] / figures["sparse"]["reader"], 1.05, True))
        print(f"  {'sparse: envfill / cat':<34} {figures['sparse']['envfill'] / figures['sparse']['cat']:8.2f}"
              "   (cat copies inside the kernel)")
        print(ratio_line("sparse to a pipe: envfill / cat", figures["pipe"]["envfill"] / figures["pipe"]["cat"], 0.8,
                         True))
        print(ratio_line("sparse: envsubst / envfill",
                         figures["sparse"]["envsubst"] / figures["sparse"]["envfill"], 10, False))
        print(ratio_line("dense: envsubst / envfill",
                         figures["dense"]["envsubst"] / figures["dense"]["envfill"], 5, False))
        print(ratio_line("big environment: envsubst / envfill",
                         figures["bigenv"]["envsubst"] / figures["bigenv"]["envfill"], 20, False))
        print(ratio_line("startup: envfill / cat", figures["startup"]["envfill"] / figures["startup"]["cat"], 1.1,
                         True))
        sparse_bytes = os.path.getsize(sparse[0])
        print(f"  throughput, sparse: envfill {sparse_bytes / figures['sparse']['envfill'] / 1e6:.0f} MB/s,"
              f" cat {sparse_bytes / figures['sparse']['cat'] / 1e6:.0f} MB/s")

        print("\npeak RSS (KiB)")
        for label, size in (("small", sizes.rss_small), ("large", sizes.rss_large)):
            template, _ = sparse_corpus(workdir, "rss", size, rng)
            actual = os.path.getsize(template)
            peaks = {}
            for name in ("envfill", "cat"):
                command = [bench.envfill if name == "envfill" else bench.cat, template]
                # The median of five: a run now and then maps a few pages more.
                runs = [bench.run(command, "/dev/null", environment)[1] for _ in range(5)]
                peaks[name] = statistics.median(runs)
            difference = peaks["envfill"] - peaks["cat"]
            print(f"  {actual / 1e6:8.0f} MB input: envfill {peaks['envfill']:6.0f}  cat {peaks['cat']:6.0f}"
                  f"  envfill - cat {difference:+6.0f}"
                  f"  (target <= +512: {'met' if difference <= 512 else 'NOT met'})")
            results.append(("rss_" + label, peaks))
            os.remove(template)
            os.remove(template[:-4] + ".sub")
        small, large = dict(results)["rss_small"], dict(results)["rss_large"]
        growth = large["envfill"] - small["envfill"]
        print(f"  envfill growth from small to large input: {growth:+.0f} KiB"
              f" (cat {large['cat'] - small['cat']:+.0f} KiB)")
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
