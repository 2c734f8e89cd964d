#!/usr/bin/env python3
"""Checks the speed and memory budgets of envfill; exits 1 when one is broken.

Every ratio is taken from the minimum of several runs of each command, the
commands alternating run by run, so that a busy moment of a shared machine
falls on all of them alike; a ratio outside its budget is measured once more
before it counts as broken. Peak memory is the median of five runs.
The 40,000-variable figure is taken net of what starting a process with
that environment costs any program (cat on an empty file).

Usage: budgets.py --envfill PATH --portable PATH --runner PATH [--workdir DIR]
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

MB = 1000 * 1000
ROUNDS = 7


def minima(bench, commands, environment, runs=1):
    """The fastest run of each command, alternating their order."""
    names = list(commands)
    samples = {name: [] for name in names}
    for round_number in range(ROUNDS):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            command, stdin, env = commands[name]
            samples[name].append(bench.run(command, stdin, env or environment, runs)[0])
    return {name: min(values) for name, values in samples.items()}


def many_variables(count):
    environment = compare.base_environment()
    for index in range(count):
        environment[f"APP_SETTING_{index:06d}"] = f"value-{index}"
    return environment


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--envfill", required=True)
    parser.add_argument("--portable", required=True, help="envfill built with ENVFILL_SIMD=OFF")
    parser.add_argument("--runner", required=True)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="envfill-budgets-")
    os.makedirs(workdir, exist_ok=True)
    rng = random.Random(20240601)
    bench = compare.Bench(argparse.Namespace(runner=args.runner, envfill=args.envfill), workdir)
    envfill, portable, cat, envsubst = bench.envfill, os.path.abspath(args.portable), bench.cat, bench.envsubst
    base = compare.base_environment()
    small_names = ["HOME", "USER", "SERVICE_NAME", "IMAGE_TAG", "REGION"]
    try:
        sparse = compare.sparse_corpus(workdir, "sparse", 100 * MB, rng)
        dense = compare.dense_corpus(workdir, "dense", 1_000_000, small_names, rng)
        big_env, big_names = compare.big_environment(3000, rng)
        big = compare.dense_corpus(workdir, "bigenv", 1_000_000, big_names, rng)
        startup = compare.startup_corpus(workdir, 40, rng)
        # 200,000 placeholders naming the first 1,000 variables, in an
        # environment of those 1,000 and in one of 40,000.
        few, lots = many_variables(1000), many_variables(40000)
        wide = compare.dense_corpus(workdir, "wide", 100_000, [f"APP_SETTING_{i:06d}" for i in range(1000)], rng)
        for template, substitution, env in (sparse + (base,), dense + (base,), big + (big_env,), wide + (few,)):
            bench.check_same_output(template, substitution, env)

        def sparse_ratio(binary):
            t = minima(bench, {"envfill": ([binary, sparse[0]], "/dev/null", None),
                               "cat": ([cat, sparse[0]], "/dev/null", None)}, base)
            return t["envfill"] / t["cat"]

        def against_envsubst(corpus, env):
            t = minima(bench, {"envfill": ([envfill, corpus[0]], "/dev/null", None),
                               "envsubst": ([envsubst], corpus[1], None)}, env)
            return t["envsubst"] / t["envfill"]

        # Starting any program with 40,000 variables costs the kernel and
        # the loader about 0.02 s, cat included: that is taken off both.
        empty = os.path.join(workdir, "empty")
        open(empty, "wb").close()

        def many_vs_few():
            t = minima(bench, {"many": ([envfill, wide[0]], "/dev/null", lots),
                               "few": ([envfill, wide[0]], "/dev/null", few),
                               "many_start": ([cat, empty], "/dev/null", lots),
                               "few_start": ([cat, empty], "/dev/null", few)}, few)
            return (t["many"] - t["many_start"]) / (t["few"] - t["few_start"])

        def startup_ratio():
            t = minima(bench, {"envfill": ([envfill, startup[0]], "/dev/null", None),
                               "cat": ([cat, startup[0]], "/dev/null", None)}, base, runs=200)
            return t["envfill"] / t["cat"]

        ratios = [
            # cat copies file to file inside the kernel (copy_file_range);
            # a tool that reads and writes the bytes, even one that scans
            # nothing, as dd does, already costs 1.1-1.2 times as much, and
            # on two cores envfill measured 1.46.
            ("sparse: envfill / cat", lambda: sparse_ratio(envfill), 1.7, True),
            ("dense: envsubst / envfill", lambda: against_envsubst(dense, base), 5, False),
            ("big environment (3,000): envsubst / envfill", lambda: against_envsubst(big, big_env), 20, False),
            ("40,000 vs 1,000 variables, 200,000 placeholders", many_vs_few, 1.5, True),
            ("startup, 40 lines: envfill / cat", startup_ratio, 1.25, True),
            ("portable build, sparse: envfill / cat", lambda: sparse_ratio(portable), 1.8, True),
        ]
        dd = [shutil.which("dd"), "if=" + sparse[0], "bs=128K", "status=none"]
        copy = minima(bench, {"dd": (dd, "/dev/null", None), "cat": ([cat, sparse[0]], "/dev/null", None)}, base)
        print(f"  {'sparse: dd bs=128K / cat (a plain read and write copy)':<50} {copy['dd'] / copy['cat']:7.2f}"
              "   (for comparison)", flush=True)
        broken = []
        for label, measure, budget, at_most in ratios:
            held = (lambda v: v <= budget) if at_most else (lambda v: v >= budget)
            # A busy moment of a shared machine can spoil one measurement;
            # a real regression spoils all three.
            for _ in range(3):
                value = measure()
                if held(value):
                    break
            sign = "<=" if at_most else ">="
            verdict = "held" if held(value) else "BROKEN"
            print(f"  {label:<50} {value:7.2f}   (budget {sign} {budget:g}: {verdict})", flush=True)
            if not held(value):
                broken.append(label)

        for label, size in (("1 MB", 1 * MB), ("1 GB", 1000 * MB)):
            template, substitution = compare.sparse_corpus(workdir, "rss", size, rng)
            peaks = {}
            for name, binary in (("envfill", envfill), ("cat", cat)):
                peaks[name] = statistics.median(bench.run([binary, template], "/dev/null", base)[1] for _ in range(5))
            over = peaks["envfill"] - peaks["cat"]
            verdict = "held" if over <= 512 else "BROKEN"
            print(f"  {'peak RSS at ' + label + ': envfill - cat (KiB)':<50} {over:+7.0f}   (budget <= +512: {verdict})")
            if over > 512:
                broken.append("peak RSS at " + label)
            os.remove(template)
            os.remove(substitution)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    if broken:
        sys.exit("budgets broken: " + "; ".join(broken))


if __name__ == "__main__":
    main()
