#!/usr/bin/env bash
# Time per byte of envfill on hostile templates against plain text: runs of
# openers, lines of nothing but "%" or "}", random bytes, a line without
# line ends, placeholders whose values are all 259 characters. Each input is
# a file of about SIZE_MIB MiB (default 64) written to OUTPUT (default
# /dev/null; a path on disk gives what a user sees end to end); the figure
# is the best of ROUNDS runs (default 5). Ratios above 3 are flagged.
#
#   bench/hostile.sh [path/to/envfill]
set -euo pipefail
envfill=${1:-build-robust/gcc/envfill}
size_mib=${SIZE_MIB:-64}
rounds=${ROUNDS:-5}
output=${OUTPUT:-/dev/null}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$size_mib" <<'PYTHON'
import os, random, sys
work, size = sys.argv[1], int(sys.argv[2]) << 20
words = b"the quick brown fox jumps over a lazy dog while servers listen on port eighty".split()
rng = random.Random(1)
plain = b"".join(b" ".join(rng.choice(words) for _ in range(10)) + b"\n" for _ in range(20000))
shapes = {
    "plain_text": plain,
    "placeholders_in_text": plain.replace(b"fox", b"{%A%}").replace(b"dog", b"{%Z%}"),
    "random_bytes": rng.randbytes(1 << 20),
    "openers_one_line": b"{%" * 4096,
    "openers_in_lines": b"{%" * 500 + b"A%}\n",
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

export A=alpha
V=$(printf 'v%.0s' $(seq 259))
export V
best_time() {
    local best=""
    for _ in $(seq "$rounds"); do
        local start end
        start=$(date +%s%N)
        "$envfill" "$1" "$output" >/dev/null 2>&1
        end=$(date +%s%N)
        local took=$((end - start))
        if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
    done
    echo "$best"
}

plain_ns=$(best_time "$work/plain_text")
plain_bytes=$(stat -c %s "$work/plain_text")
printf '%-22s %10s %10s %12s %13s %8s\n' input "MiB in" "MiB out" "ns/byte in" "ns/byte out" "x plain"
for input in "$work"/*; do
    name=$(basename "$input")
    bytes=$(stat -c %s "$input")
    out_bytes=$("$envfill" "$input" 2>/dev/null | wc -c)
    ns=$(best_time "$input")
    python3 -c "
import sys
name, bytes, out, ns, plain_ns, plain_bytes = sys.argv[1], *map(int, sys.argv[2:])
per_byte = ns / bytes
per_out_byte = ns / max(out, 1)
# An input that grows (long values) is judged per byte written.
ratio = min(per_byte, per_out_byte) / (plain_ns / plain_bytes)
flag = '  over 3x' if ratio > 3 else ''
print(f'{name:<22} {bytes / 2**20:10.1f} {out / 2**20:10.1f} {per_byte:12.3f} {per_out_byte:13.3f} {ratio:8.2f}{flag}')
" "$name" "$bytes" "$out_bytes" "$ns" "$plain_ns" "$plain_bytes"
done
