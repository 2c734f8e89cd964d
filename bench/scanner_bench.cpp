// Throughput of the scanner and of the chunk loop over text held in memory,
// so that what they cost can be seen without the file system's share.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expand/expand.hpp"
#include "front/pump.hpp"
#include "tests/support.hpp"

namespace {

// A small environment whose values are all usable, like a CI step's.
const std::vector<std::string> bench_entries = {"HOME=/home/builder",
                                                "USER=builder",
                                                "SHELL=/bin/sh",
                                                "LANG=C.UTF-8",
                                                "PATH=/usr/local/bin:/usr/bin:/bin",
                                                "REGION=eu-west-1",
                                                "IMAGE_TAG=2024.06.1-rc3",
                                                "REPLICAS=3"};
const char *const bench_names[] = {"HOME", "USER", "REGION", "IMAGE_TAG", "REPLICAS", "UNSET_NAME"};

std::string ordinary_line(std::mt19937 &random)
{
    static const char *const words[] = {"server", "listen", "proxy_pass", "timeout", "upstream", "root",
                                        "index",  "error",  "location",   "=",       "30s",      "/var/www"};
    std::string line;
    std::size_t count = 4 + random() % 10;
    for (std::size_t i = 0; i < count; ++i) {
        line += words[random() % (sizeof words / sizeof words[0])];
        line += ' ';
    }
    return line;
}

std::string placeholder(std::mt19937 &random)
{
    return std::string("{%") + bench_names[random() % (sizeof bench_names / sizeof bench_names[0])] + "%}";
}

// About `size` bytes of lines; every `placeholder_every`-th line holds
// `per_line` placeholders (none when `per_line` is 0).
std::string make_text(std::size_t size, unsigned placeholder_every, unsigned per_line)
{
    std::mt19937 random(12345);
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line) {
        text += ordinary_line(random);
        if (per_line > 0 && line % placeholder_every == 0)
            for (unsigned i = 0; i < per_line; ++i)
                text += placeholder(random) + " ";
        text += '\n';
    }
    return text;
}

// Text with many braces and percent signs that open nothing.
std::string make_false_starts(std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "fn main() { if (x % 2) { y = {a, b}; } } 50% {x} {y%\n";
    return text;
}

const std::string &corpus(int kind)
{
    constexpr std::size_t size = 8 << 20;
    static const std::string texts[] = {make_text(size, 1, 0), make_text(size, 20, 1), make_text(size, 1, 2),
                                        make_false_starts(size)};
    return texts[kind];
}

const char *const corpus_names[] = {"plain", "sparse", "dense", "false_starts"};

// The scanner alone: the text is all whole lines, so it is handed over in
// one piece, as the chunk loop does with the lines of a block.
void scanner(benchmark::State &state)
{
    const std::string &text = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_names[state.range(0)]);
    test_environment environment(bench_entries);
    string_sink output(std::size_t{128} * 1024);
    output.keep = false;
    for (auto _ : state) {
        scan_state scan;
        expand_chunks(scan, environment.context, text.data(), text.size(), output.sink);
        sink_flush(output.sink);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The chunk loop and the scanner together, reading blocks from memory.
void chunk_loop(benchmark::State &state)
{
    const std::string &text = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_names[state.range(0)]);
    test_environment environment(bench_entries);
    string_sink output(std::size_t{128} * 1024);
    output.keep = false;
    static char block[128 * 1024];
    for (auto _ : state) {
        string_reader source(text);
        template_reader reader = source.reader();
        scan_state scan;
        pump_template(scan, expand_chunks, environment.context, reader, output.sink, block, sizeof block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One lookup, in the small environment and among 3,000 and 40,000
// variables.
void lookup(benchmark::State &state)
{
    auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> entries = bench_entries;
    for (std::size_t i = 0; entries.size() < count; ++i)
        entries.push_back("CI_VAR_" + std::to_string(i) + "=value-" + std::to_string(i));
    state.SetLabel(std::to_string(entries.size()) + " variables");
    test_environment environment(entries);
    std::vector<std::string> names;
    std::mt19937 random(7);
    for (int i = 0; i < 1024; ++i)
        names.push_back(count > bench_entries.size() ? "CI_VAR_" + std::to_string(random() % (count - 8))
                                                     : bench_names[random() % 5]);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string &name = names[next++ & 1023];
        benchmark::DoNotOptimize(resolve_placeholder(environment.context.lookup, name.c_str(), name.size()));
    }
}

BENCHMARK(scanner)->DenseRange(0, 3);
BENCHMARK(lookup)->Arg(8)->Arg(3000)->Arg(40000);
BENCHMARK(chunk_loop)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();
