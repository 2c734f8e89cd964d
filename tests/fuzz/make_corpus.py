#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: the template shapes that are easy to
get wrong, each with a way of delivering it. Run it after changing the
input layout that fuzz_expand.cpp decodes; the files it writes are kept in
the repository beside the fuzzer's findings.

    make_corpus.py [DIRECTORY]    (default: corpus/ beside this script)
"""
import os
import struct
import sys

BLOCK = {2048: 0, 2049: 1, 2050: 2, 2100: 3, 3000: 4, 4095: 5, 4096: 6, 4097: 7, 8192: 9, 131072: 11}
SINK = {1: 0, 2: 1, 3: 2, 64: 4, 259: 7, 260: 8, 4096: 10}
LONG_VALUE = {259: 245, 260: 246, 258: 244, 4096: 253}


def seed(template, block=131072, sink=4096, reads=(), variables=(), read_fails_at=None, hand_on_fails=None):
    data = bytes([BLOCK[block], SINK[sink]])
    if read_fails_at is not None:
        data += bytes([6]) + struct.pack(">H", read_fails_at)
    elif hand_on_fails is not None:
        data += bytes([7, hand_on_fails])
    else:
        data += bytes([0])
    data += bytes([len(reads)]) + b"".join(struct.pack(">H", length) for length in reads)
    data += bytes([len(variables)])
    for name, value in variables:
        if name == b"L" * 127:
            data += bytes([254])
        elif name == b"L" * 128:
            data += bytes([255])
        else:
            data += bytes([len(name)]) + name
        if isinstance(value, int):
            data += bytes([LONG_VALUE[value]])
        else:
            data += bytes([len(value)]) + value
    return data + template


A = (b"A", b"alpha")
C = (b"C", b"gamma")
SEEDS = {
    "placeholder": seed(b"Host={%A%}\n", variables=[A]),
    "unset_and_empty": seed(b"{%Z%}{%B%}{%%}\n", variables=[(b"B", b"")]),
    "copied_unchanged": seed(b"50% off {x} {y%\n"),
    "braces_around": seed(b"}{%A%}}|{%A%}%}|{{%A%}|%{%A%}|{%A%}{%C%}\n", variables=[A, C]),
    "abandoned_names": seed(b"{%A%x}|{%A%B%}|{%A}rest{%Z%}\n", variables=[A]),
    "opener_inside_name": seed(b"{%A{%}\n", variables=[A]),
    "name_across_lines": seed(b"x{%A\nB%}y\n", variables=[(b"A\nB", b"joined")]),
    "three_lines": seed(b"{%A\n}\n{%C%}\n", variables=[A, C]),
    "opener_split_at_chunk_end": seed(b"a" * 2046 + b"{%A%}\n", variables=[A]),
    "closer_split_at_chunk_end": seed(b"a" * 2043 + b"{%A%}\n{%C%}\n", variables=[A, C]),
    "opener_at_block_end": seed(b"a" * 2047 + b"{%A%}\n", block=2049, reads=(2047, 0), variables=[A]),
    "nul_in_chunk": seed(b"ab\0cd\n{%A%}\0{%C%}\nend", variables=[A, C]),
    "nul_in_long_line": seed(b"x" * 3000 + b"\0" + b"y" * 1500 + b"\nz\n", block=4096, reads=(1000,)),
    "value_not_rescanned": seed(b"{%D%}\n", variables=[(b"D", b"{%A%}"), A]),
    "brace_at_end_of_input": seed(b"text{"),
    "values_259_and_260": seed(b"{%V%}{%W%}\n" * 20, sink=259, variables=[(b"V", 259), (b"W", 260)]),
    "long_names": seed(b"{%" + b"L" * 127 + b"%}{%" + b"L" * 128 + b"%}{%" + b"L" * 300 + b"%}\n",
                       variables=[(b"L" * 127, b"kept"), (b"L" * 128, b"never")]),
    "name_with_equals": seed(b"{%E=Q%}{%E%}\n", variables=[(b"E", b"=Q")]),
    "one_byte_reads": seed(b"a{%A%}b\n{%C%}", block=2048, reads=(1,), sink=1, variables=[A, C]),
    "many_openers": seed(b"{%" * 3000 + b"\n" + b"%" * 2100 + b"}" * 2100 + b"\n"),
    "crlf": seed(b"{%A%}\r\n{%A\r\n%}\r\n", variables=[A]),
    "read_fails_mid_line": seed(b"one {%A%}\ntwo {%A%}\nthree", variables=[A], read_fails_at=14),
    "read_fails_after_long_chunk": seed(b"q" * 2047 + b"rest\n", block=2048, read_fails_at=2047),
    # Strict runs' reports: gaps and names mixed past the 100 listed, and a
    # name carried from line to line before it ends.
    "gaps_and_names_past_the_list": seed(b"{%A%;{%Z%}{%H}{%}\n" * 40 + b"{%N\n\n%}{%OPEN", variables=[A]),
    "hand_on_fails": seed(b"{%V%}\n" * 40, sink=64, variables=[(b"V", 259)], hand_on_fails=2),
}


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(directory, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as out:
            out.write(data)
    print(f"wrote {len(SEEDS)} seeds to {directory}")


if __name__ == "__main__":
    main()
