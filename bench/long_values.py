#!/usr/bin/env python3
"""Time per byte written when values are long. With ENVFILL_VALUE_MAX=131072,
one template shape, "value: {%V%}" lines, is expanded with V of 16 bytes
(short, as most settings are) and of 1, 10 and 100 KiB, each template long
enough to write about SIZE_MIB MiB (default 128); a plain copy of a file of
that size (cat) is the floor. A long value is moved from where the
environment holds it, so its cost per byte should approach the copy's, and
the peak memory should not grow with it.

    bench/long_values.py [--envfill build/envfill] [--runner build/bench/envfill_bench_runner]
                         [--size-mib 128] [--rounds 7] [--output PATH]

The runner is the one bench/run.sh uses (built with -DENVFILL_BENCH=ON).
Rounds alternate the shapes, and each figure is the median of its rounds.
OUTPUT (default a file in a scratch directory on disk) is where every run
writes; /dev/null leaves out the cost of writing.
"""
import argparse
import os
import statistics
import subprocess
import tempfile

SHAPES = [("short_16_bytes", 16), ("value_1_kib", 1 << 10), ("value_10_kib", 10 << 10), ("value_100_kib", 100 << 10)]


def time_run(runner, command, input_path, output_path, environment):
    """Seconds and peak resident KiB of one run of `command`."""
    result = subprocess.run([runner, "1", input_path, output_path, *command], env=environment,
                            capture_output=True, text=True, check=True)
    seconds, peak = result.stdout.split()
    return float(seconds), int(peak)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--envfill", default="build/envfill")
    parser.add_argument("--runner", default="build/bench/envfill_bench_runner")
    parser.add_argument("--size-mib", type=int, default=int(os.environ.get("SIZE_MIB", 128)))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("ROUNDS", 7)))
    parser.add_argument("--output", default=None)
    options = parser.parse_args()
    envfill, runner = os.path.abspath(options.envfill), os.path.abspath(options.runner)
    size = options.size_mib << 20

    with tempfile.TemporaryDirectory(prefix="envfill-long-values-", dir=os.getcwd()) as work:
        output = options.output or os.path.join(work, "out")
        runs = {}
        for name, length in SHAPES:
            value = ("v" * (length - 1) + "\n").encode() if length > 1 else b"v"
            line = b"value: {%V%}\n"
            count = size // (len(line) - 5 + len(value)) + 1
            template = os.path.join(work, name)
            with open(template, "wb") as file:
                file.write(line * count)
            environment = {"ENVFILL_VALUE_MAX": "131072", "V": value.decode()}
            runs[name] = ([envfill, template], "/dev/null", environment, len(line) * count,
                          (len(line) - 5 + len(value)) * count)
        # The floor: a plain copy of as many bytes as the longest values write.
        copied = os.path.join(work, "copied")
        with open(copied, "wb") as file:
            file.write((b"c" * 4095 + b"\n") * (runs["value_100_kib"][4] // 4096))
        runs["plain_copy_cat"] = (["/bin/cat"], copied, {}, os.path.getsize(copied), os.path.getsize(copied))

        seconds = {name: [] for name in runs}
        peaks = {name: 0 for name in runs}
        for _ in range(options.rounds):
            for name, (command, input_path, environment, _, _) in runs.items():
                took, peak = time_run(runner, command, input_path, output, environment)
                seconds[name].append(took)
                peaks[name] = max(peaks[name], peak)

        def per_out_byte(name):
            return statistics.median(seconds[name]) * 1e9 / runs[name][4]

        print(f"{'run':<16} {'MiB in':>8} {'MiB out':>8} {'ns/byte out':>12} {'x short':>8} {'x copy':>7} "
              f"{'peak KiB':>9}")
        for name, (_, _, _, bytes_in, bytes_out) in runs.items():
            print(f"{name:<16} {bytes_in / 2**20:8.1f} {bytes_out / 2**20:8.1f} {per_out_byte(name):12.3f} "
                  f"{per_out_byte(name) / per_out_byte('short_16_bytes'):8.2f} "
                  f"{per_out_byte(name) / per_out_byte('plain_copy_cat'):7.2f} {peaks[name]:9d}")


if __name__ == "__main__":
    main()
