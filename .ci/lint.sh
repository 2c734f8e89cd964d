#!/usr/bin/env bash
# Quality gates: every C++ file follows .clang-format, clang-tidy finds
# nothing with the checks of .clang-tidy (and of tests/ and bench/), and
# cppcheck finds nothing. Each gate runs to the end and reports; the script
# fails if any of them found something.
source "$(dirname "$0")/common.sh" lint

need cmake g++ clang clang-format clang-tidy cppcheck libgtest-dev libbenchmark-dev python3

build=build-lint
failed=()
jobs=$JOBS

# Every C++ file of the repository, tracked or about to be.
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' | sort -u)
[ "${#sources[@]}" -gt 0 ] || { echo "lint: no sources found" >&2; exit 1; }

step "clang-format over ${#sources[@]} files"
unformatted=()
for source in "${sources[@]}"; do
    clang-format --dry-run -Werror "$source" 2>/dev/null || unformatted+=("$source")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
    for source in "${unformatted[@]}"; do
        clang-format "$source" | diff -u "$source" - | head -n 40 || true
    done
    failed+=("clang-format would change: ${unformatted[*]} (run clang-format -i on them)")
fi

# The compilation database names every file that builds here, with the
# flags it builds with; clang compiles them, so its view is clang-tidy's.
step "clang-tidy"
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DENVFILL_TESTS=ON -DENVFILL_BENCH=ON -DENVFILL_FUZZ=ON >/dev/null
mapfile -t compiled < <(python3 -c '
import json, sys
print("\n".join(sorted({entry["file"] for entry in json.load(open(sys.argv[1]))})))' "$build/compile_commands.json")
tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
if ! printf '%s\n' "${compiled[@]}" | xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$tidy_log" 2>/dev/null; then
    grep -E -A3 '(warning|error):' "$tidy_log" || cat "$tidy_log"
    failed+=("clang-tidy")
fi
# Files that this machine does not compile (the Windows layer) are still
# checked by cppcheck and clang-format.
for source in "${sources[@]}"; do
    case "$source" in *.cpp) ;; *) continue ;; esac
    if ! printf '%s\n' "${compiled[@]}" | grep -qxF "$PWD/$source"; then
        echo "clang-tidy skips $source (not built on this platform)"
    fi
done

# The tool's own code gets every cppcheck class; test and benchmark code
# gets all but style, whose findings there (scoped guards it takes for
# unread variables, loops it would have be algorithms) are not faults.
step "cppcheck"
cppcheck_common=(--std=c++17 --language=c++ --inline-suppr --error-exitcode=1 --quiet -j "$jobs"
                 --library=posix --suppress=missingIncludeSystem -I . --platform=unix64
                 --template='{file}:{line}: {severity}: {message} [{id}]')
mapfile -t tool_sources < <(printf '%s\n' "${sources[@]}" | grep -E '^(expand|files|front)/.*\.cpp$')
mapfile -t other_sources < <(printf '%s\n' "${sources[@]}" | grep -E '^(tests|bench)/.*\.cpp$')
if ! cppcheck "${cppcheck_common[@]}" --enable=warning,style,performance,portability "${tool_sources[@]}"; then
    failed+=("cppcheck on the tool's code")
fi
if ! cppcheck "${cppcheck_common[@]}" --enable=warning,performance,portability --library=googletest \
        "${other_sources[@]}"; then
    failed+=("cppcheck on tests and benchmarks")
fi

if [ "${#failed[@]}" -gt 0 ]; then
    printf 'lint FAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "lint checks passed"
