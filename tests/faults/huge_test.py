#!/usr/bin/env python3
"""Feeds the envfill binary huge and hostile templates through a pipe,
generated on the fly, and checks that nothing is lost and memory stays flat:

    huge_test.py --binary build/envfill --reference envfill_reference_expand --version 1.0.0
                 [--scale 1.0] [-k PATTERN]

Each row's output is checked by its CRC-32 and length, against an expansion
known from the shape of the input or against the byte-at-a-time reference
expander run over the same input. Peak resident memory of every run must
stay within SLACK_KIB of a run over a one-line template. The sizes are
those below times --scale. Speed is measured by bench/hostile.sh, not here.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import threading
import typing
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness import banner, run_rows, typed_row  # noqa: E402

MIB = 1 << 20
SLACK_KIB = 1024
VALUE_259 = "v" * 259
ENVIRONMENT = {"A": "alpha", "V": VALUE_259}


def repeated(unit, total):
    """Blocks of about 1 MiB made of whole copies of `unit`, `total` bytes in all
    (rounded down to whole copies)."""
    copies_per_block = max(1, MIB // len(unit))
    block = unit * copies_per_block
    copies = total // len(unit)
    while copies > 0:
        take = min(copies, copies_per_block)
        yield block if take == copies_per_block else unit * take
        copies -= take


def random_bytes(total, seed):
    generator = random.Random(seed)
    while total > 0:
        size = min(total, MIB)
        yield generator.randbytes(size)
        total -= size


def feed(stream, blocks):
    try:
        for block in blocks:
            stream.write(block)
    except BrokenPipeError:
        pass
    finally:
        try:
            stream.close()
        except BrokenPipeError:
            pass


def run_streamed(command, blocks):
    """Runs `command` with `blocks` on its standard input; gives the CRC-32
    and length of its standard output, its status, its standard error and
    its peak resident memory in KiB."""
    # GNU time reads the peak of the command alone: a child forked from this
    # script would count the script's own memory from before its exec.
    peak_file = tempfile.NamedTemporaryFile(prefix="envfill-peak-")
    command = ["/usr/bin/time", "-f", "%M", "-o", peak_file.name] + command
    process = subprocess.Popen(command, env=ENVIRONMENT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, bufsize=0)
    writer = threading.Thread(target=feed, args=(process.stdin, blocks))
    writer.start()
    errors = []
    reader = threading.Thread(target=lambda: errors.append(process.stderr.read()))
    reader.start()
    crc = length = 0
    while True:
        piece = process.stdout.read(MIB)
        if not piece:
            break
        crc = zlib.crc32(piece, crc)
        length += len(piece)
    writer.join()
    reader.join()
    process.wait()
    peak_lines = open(peak_file.name).read().split()
    peak_file.close()
    return dict(crc=crc, length=length, status=process.returncode, stderr=errors[0], peak_kib=int(peak_lines[-1]))


def checksum(blocks):
    crc = length = 0
    for block in blocks:
        crc = zlib.crc32(block, crc)
        length += len(block)
    return crc, length


# A unit of 89 bytes: 23 of them make exactly one 2047-byte chunk, so in a
# line without line ends no placeholder is ever cut by a chunk boundary and
# the expansion is known unit by unit.
LINE_UNIT = b"{%A%} 50% off} {x} " + b"y" * 65 + b"{%A%}"
assert len(LINE_UNIT) == 89 and 2047 % 89 == 0
LINES = b"".join(b"key_%04d = {%%A%%}; value {%%Z%%} / 100%% {x}\n" % number for number in range(10000))


def expand_simply(text):
    return text.replace(b"{%A%}", ENVIRONMENT["A"].encode()).replace(b"{%Z%}", b"[%Z%]")


Blocks = typing.Iterator[bytes]


# A row of the table. A key that is not a field here, or a value of another
# type, makes the table refuse to run.
@typed_row
class Case:
    name: str
    # Bytes, before --scale.
    size: int
    # make(size) gives the input blocks.
    make: typing.Callable[[int], Blocks]
    # expected(size) gives the expected blocks; None runs the reference
    # expander over the same input.
    expected: typing.Optional[typing.Callable[[int], Blocks]]


CASES = [
    Case(name="four_gib_of_lines_through_a_pipe", size=4 << 30,
         make=lambda size: repeated(LINES, size),
         expected=lambda size: repeated(expand_simply(LINES), size // len(LINES) * len(expand_simply(LINES)))),
    Case(name="one_gib_line_without_line_end", size=1 << 30,
         make=lambda size: repeated(LINE_UNIT, size),
         expected=lambda size: repeated(expand_simply(LINE_UNIT), size // 89 * len(expand_simply(LINE_UNIT)))),
    Case(name="random_bytes", size=100 * 1000 * 1000,
         make=lambda size: random_bytes(size, 4), expected=None),
    Case(name="millions_of_openers_in_one_line", size=16 * MIB,
         make=lambda size: repeated(b"{%", size), expected=None),
    Case(name="millions_of_openers_in_lines", size=16 * MIB,
         make=lambda size: repeated(b"{%" * 500 + b"A%}\n", size), expected=None),
    Case(name="line_of_percent_signs", size=64 * MIB,
         make=lambda size: repeated(b"%", size), expected=lambda size: repeated(b"%", size)),
    Case(name="line_of_closing_braces", size=64 * MIB,
         make=lambda size: repeated(b"}", size), expected=lambda size: repeated(b"}", size)),
    Case(name="placeholders_all_with_259_character_values", size=20 * MIB,
         make=lambda size: repeated(b"{%V%}" * 100 + b"\n", size), expected=None),
]


def case_failures(case, options, binary, reference, baseline):
    size = int(case.size * options.scale)
    result = run_streamed(binary, case.make(size))
    if case.expected is None:
        expected = run_streamed(reference, case.make(size))
        expected_crc, expected_length = expected["crc"], expected["length"]
    else:
        expected_crc, expected_length = checksum(case.expected(size))
    failures = []
    if result["status"] != 0 or result["stderr"] != banner(options.version):
        failures.append(f"status {result['status']}, stderr {result['stderr'][:200]!r}")
    if (result["crc"], result["length"]) != (expected_crc, expected_length):
        failures.append(f"output of {result['length']} bytes with CRC-32 {result['crc']:08x}, expected "
                        f"{expected_length} bytes with {expected_crc:08x}")
    if result["peak_kib"] > baseline["peak_kib"] + SLACK_KIB:
        failures.append(f"peak memory {result['peak_kib']} KiB against {baseline['peak_kib']} KiB for one line")
    print(f"     {case.name}: {size} bytes in, {result['length']} out, peak {result['peak_kib']} KiB")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("-k", dest="pattern", default="")
    options = parser.parse_args()
    binary = [os.path.abspath(options.binary), "/dev/stdin"]
    reference = [os.path.abspath(options.reference)]

    baseline = run_streamed(binary, iter([b"{%A%}\n"]))
    print(f"baseline: peak {baseline['peak_kib']} KiB")
    runs = [(case.name, lambda case=case: case_failures(case, options, binary, reference, baseline))
            for case in CASES]
    return run_rows(runs, options.pattern)

if __name__ == "__main__":
    sys.exit(main())
