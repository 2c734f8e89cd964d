// Throughput of the scanner and of the chunk loop over text held in memory,
// so that what they cost can be seen without the file system's share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "expand/allow_list.hpp"
#include "expand/checks.hpp"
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

// Each timed pass of the chunk loop: `text` read from memory in blocks of
// the tool's read size and expanded as the tool expands a file, by the
// scanner's entry for the environment's context.
void time_chunk_loop(benchmark::State &state, test_environment &environment, const std::string &text)
{
    string_sink output(std::size_t{128} * 1024);
    output.keep = false;
    static char block[128 * 1024];
    for (auto _ : state) {
        string_reader source(text);
        template_reader reader = source.reader();
        scan_state scan;
        pump_template(scan, expander_for(environment.context), environment.context, reader, output.sink, block,
                      sizeof block);
    }
}

// The chunk loop and the scanner together, reading blocks from memory.
void chunk_loop(benchmark::State &state)
{
    const std::string &text = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(corpus_names[state.range(0)]);
    test_environment environment(bench_entries);
    time_chunk_loop(state, environment, text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One lookup, in the small environment and among 3,000 and 40,000
// variables. In the large ones every variable is named once a pass, in
// random order, as a template that uses all of them names them: each
// lookup then finds its variable's memory cold, as it is end to end. The
// names lie one after another in one block, padded to a fixed stride, so
// that reading them costs no miss of its own.
void lookup(benchmark::State &state)
{
    auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> entries = bench_entries;
    std::vector<std::string> names;
    if (count <= bench_entries.size()) {
        std::mt19937 random(7);
        for (int i = 0; i < 1024; ++i)
            names.emplace_back(bench_names[random() % 5]);
    }
    for (std::size_t i = 0; entries.size() < count; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "APP_SETTING_%06zu", i);
        entries.push_back(std::string(name) + "=value-" + std::to_string(i));
        names.emplace_back(name);
    }
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    state.SetLabel(std::to_string(entries.size()) + " variables");
    test_environment environment(entries);
    constexpr std::size_t stride = 32;
    std::string text(names.size() * stride, '%');
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i].copy(&text[i * stride], names[i].size());
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string &name = names[next];
        const char *at = text.data() + next * stride;
        benchmark::DoNotOptimize(
            resolve_placeholder(environment.context.lookup, at, name.size(), text.size() - next * stride));
        if (++next == names.size())
            next = 0;
    }
}

// The chunk loop over lines of two placeholders each that name every one of
// 50 or 40,000 variables forty times, in random order, as the budget's
// template does: the text streams through the caches while the lookups
// wait on the index, so the cost per placeholder of the large environment
// against the small one shows what its cache misses add.
void all_named(benchmark::State &state)
{
    auto count = static_cast<std::size_t>(state.range(0));
    if (count == 0) {
        state.SkipWithError("no variables to name");
        return;
    }
    std::vector<std::string> entries;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "APP_SETTING_%06zu", i);
        entries.push_back(std::string(name) + "=value-" + std::to_string(i));
        names.emplace_back(name);
    }
    constexpr std::size_t placeholders = std::size_t{40} * 40000;
    std::vector<std::size_t> order(placeholders);
    for (std::size_t i = 0; i < placeholders; ++i)
        order[i] = i % names.size();
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::string text;
    for (std::size_t i = 0; i < placeholders; i += 2)
        text += "k" + std::to_string(i) + "={%" + names[order[i]] + "%}:{%" + names[order[i + 1]] + "%}\n";
    state.SetLabel(std::to_string(count) + " variables");
    test_environment environment(entries);
    // Block by block, as the tool reads a file: in a large environment the
    // scan asks for each block's variables before it looks them up.
    time_chunk_loop(state, environment, text);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * placeholders));
}

// The chunk loop with the rules a run may add, each its own scanner entry:
// none (the default run), defaults, and text kept as written; what each
// costs beside the default run over the same corpus.
void chunk_loop_rules(benchmark::State &state)
{
    const std::string &text = corpus(static_cast<int>(state.range(0)));
    static const char *const rule_names[] = {"default", "defaults", "keep"};
    state.SetLabel(std::string(corpus_names[state.range(0)]) + ", " + rule_names[state.range(1)]);
    test_environment environment(bench_entries);
    lookup_checks no_checks{nullptr, nullptr};
    kept_text kept{};
    if (state.range(1) == 1) {
        environment.context.checks = &no_checks;
        environment.context.defaults = true;
    } else if (state.range(1) == 2) {
        environment.context.checks = &no_checks;
        environment.context.kept = &kept;
    }
    time_chunk_loop(state, environment, text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One allow-list lookup, with a list of 10 entries and one of 1,000: names
// of the list, names its two prefixes allow, and names it leaves out, in
// random order. Both lists hold the same two prefixes (a lookup probes once for
// each distinct prefix length), so the figures differ by the count alone.
void allowed(benchmark::State &state)
{
    auto count = static_cast<std::size_t>(state.range(0));
    std::string text = "CI_* DEPLOY_*";
    std::vector<std::string> names;
    for (std::size_t i = 0; i + 2 < count; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "APP_SETTING_%06zu", i);
        text += std::string(" ") + name;
    }
    // The same probes for both lists: eight names of the list, spread over
    // it, and names of the same lengths that it does not hold.
    for (std::size_t i = 0; i < 8; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "APP_SETTING_%06zu", i * (count - 2) / 8);
        names.emplace_back(name);
        std::snprintf(name, sizeof name, "APP_SETTING_%06zu", 900000 + i);
        names.emplace_back(name);
    }
    std::mt19937 random(5);
    while (names.size() < 64) {
        static const char *const others[] = {"CI_COMMIT_SHA", "DEPLOY_REGION",      "HOME",
                                             "SECRET_TOKEN",  "APP_SETTING_999999", "PATH"};
        names.emplace_back(others[random() % (sizeof others / sizeof others[0])]);
    }
    std::shuffle(names.begin(), names.end(), random);
    allow_list list{};
    if (parse_allow_list(text.c_str(), list).fault != allow_fault::None || list.count != count) {
        state.SkipWithError("the list did not parse");
        return;
    }
    state.SetLabel(std::to_string(count) + " entries");
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string &name = names[next];
        benchmark::DoNotOptimize(name_allowed(list, name.data(), name.size()));
        next = (next + 1) % names.size();
    }
}

BENCHMARK(scanner)->DenseRange(0, 3);
BENCHMARK(allowed)->Arg(10)->Arg(1000);
BENCHMARK(chunk_loop_rules)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});
BENCHMARK(lookup)->Arg(8)->Arg(3000)->Arg(40000);
BENCHMARK(all_named)->Arg(50)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(chunk_loop)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();
