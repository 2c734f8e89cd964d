#!/usr/bin/env bash
# Time per byte of envfill on hostile templates against plain text: runs of
# "{", of openers, of "%}" without openers, lines of nothing but "%" or "}",
# placeholders close together, a NUL on every line, one line without line
# ends, random bytes, placeholders whose values are all 259 characters.
# Each input is a file of about SIZE_MIB MiB (default 64) written to OUTPUT
# (default /dev/null; a path on disk gives what a user sees end to end).
# Every figure is the median of ROUNDS runs (default 7), each run of a shape
# alternating with a run of plain text, so that a busy moment falls on both;
# ratios above 3 are flagged. Run it on idle cores (taskset -c ...).
#
# Then start-up with many variables: names built to share one slot in an
# unkeyed multiplicative hash of their first sixteen bytes, against as many
# random names of the same length. A keyed hash gives both the same time; a
# ratio far above 1 means a fixed set of names makes start-up quadratic.
#
#   bench/hostile.sh [path/to/envfill]
set -euo pipefail
envfill=${1:-build-robust/gcc/envfill}
size_mib=${SIZE_MIB:-64}
rounds=${ROUNDS:-7}
output=${OUTPUT:-/dev/null}
names=${CRAFTED_NAMES:-30000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The generator: bench/budgets.py runs this first block too, with the same
# two arguments, to make the same shapes.
python3 - "$work/shapes" "$size_mib" <<'PYTHON'
import os, random, sys

work, size = sys.argv[1], int(sys.argv[2]) << 20
os.makedirs(work, exist_ok=True)
words = b"the quick brown fox jumps over a lazy dog while servers listen on port eighty".split()
rng = random.Random(1)
plain = b"".join(b" ".join(rng.choice(words) for _ in range(10)) + b"\n" for _ in range(20000))
shapes = {
    "plain_text": plain,
    "placeholders_in_text": plain.replace(b"fox", b"{%A%}").replace(b"dog", b"{%Z%}"),
    "random_bytes": rng.randbytes(1 << 20),
    "braces_one_line": b"{" * 4096,
    "openers_one_line": b"{%" * 4096,
    "openers_in_lines": b"{%" * 500 + b"A%}\n",
    "closers_one_line": b"%}" * 2048,
    "percent_line": b"%" * 4096,
    "brace_line": b"}" * 4096,
    "one_long_line": b"{%A%} 50% off} {x} " + b"y" * 65 + b"{%A%}",
    "nul_bytes": b"ab\0cd{%A%}\n",
    "values_259": b"{%V%}" * 100 + b"\n",
}
for name, unit in shapes.items():
    with open(os.path.join(work, name), "wb") as out:
        out.write(unit * (size // len(unit)))
PYTHON

python3 - "$envfill" "$work" "$rounds" "$output" "$names" <<'TIMING'
import os, random, statistics, subprocess, sys, time

envfill, work, rounds, output, name_count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
shape_directory = os.path.join(work, "shapes")
shapes = sorted(os.listdir(shape_directory))
paths = {name: os.path.join(shape_directory, name) for name in shapes}
rng = random.Random(1)
environment = dict(os.environ, A="alpha", V="v" * 259)


def run_time(path, env=None, arguments=None):
    start = time.perf_counter_ns()
    subprocess.run([envfill, path] + (arguments or [output]), env=env or environment,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter_ns() - start


def output_bytes(path):
    result = subprocess.run([envfill, path], env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return len(result.stdout)


print(f"{'input':<22} {'MiB in':>8} {'MiB out':>8} {'ns/byte in':>11} {'ns/byte out':>12} {'x plain':>8}")
plain_bytes = os.path.getsize(paths["plain_text"])
for name in shapes:
    path = paths[name]
    shape_times, plain_times = [], []
    for round_number in range(rounds):
        pair = [(shape_times, path), (plain_times, paths["plain_text"])]
        for times, timed in pair if round_number % 2 == 0 else pair[::-1]:
            times.append(run_time(timed))
    size_in, size_out = os.path.getsize(path), output_bytes(path)
    shape_ns, plain_ns = statistics.median(shape_times), statistics.median(plain_times)
    per_byte, per_out_byte = shape_ns / size_in, shape_ns / max(size_out, 1)
    # An input that grows (long values) is judged per byte written.
    ratio = min(per_byte, per_out_byte) / (plain_ns / plain_bytes)
    flag = "  over 3x" if ratio > 3 else ""
    print(f"{name:<22} {size_in / 2**20:8.1f} {size_out / 2**20:8.1f} {per_byte:11.3f} {per_out_byte:12.3f}"
          f" {ratio:8.2f}{flag}")

# Names of sixteen bytes whose first and last eight bytes, as words, cancel
# in low ^ high * M: one hash value for all of them in a hash without a key.
MULTIPLIER_HIGH = 0xBF58476D1CE4E5B9
TARGET = 0x4B4B4B4B4B4B4B4B
allowed = set(range(1, 256)) - {ord("=")}
crafted = []
counter = 0
while len(crafted) < name_count:
    counter += 1
    high = int.from_bytes(b"%08d" % counter, "little")
    low = (TARGET ^ (high * MULTIPLIER_HIGH)) & (2**64 - 1)
    low_bytes = low.to_bytes(8, "little")
    if all(byte in allowed for byte in low_bytes):
        crafted.append(low_bytes + high.to_bytes(8, "little"))
alphabet = bytes(sorted(allowed))
random_names = [bytes(rng.choice(alphabet) for _ in range(16)) for _ in range(name_count)]


def environment_of(names):
    env = {b"PATH": os.environb.get(b"PATH", b"/usr/bin:/bin")}
    env.update((name, b"1") for name in names)
    return env


empty = os.path.join(work, "empty")
open(empty, "wb").close()
timed = {"crafted": environment_of(crafted), "random": environment_of(random_names)}
samples = {kind: [] for kind in timed}
for round_number in range(rounds):
    kinds = list(timed) if round_number % 2 == 0 else list(timed)[::-1]
    for kind in kinds:
        samples[kind].append(run_time(empty, timed[kind], [os.devnull]))
crafted_ms, random_ms = (statistics.median(samples[kind]) / 1e6 for kind in ("crafted", "random"))
flag = "  over 2x" if crafted_ms > 2 * random_ms else ""
print(f"\nstart-up with {name_count} names: crafted {crafted_ms:.1f} ms, random {random_ms:.1f} ms,"
      f" ratio {crafted_ms / random_ms:.2f}{flag}")
TIMING
