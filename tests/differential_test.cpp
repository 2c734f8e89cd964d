// The product's chunk loop and scanner against the byte-at-a-time reference:
// random templates made of the shapes that matter, delivered in blocks and
// reads of many sizes, with reads that stop at chosen split points.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "expand/environment.hpp"
#include "tests/reference/drive.hpp"
#include "tests/reference/reference.hpp"
#include "tests/support.hpp"

namespace {

using reference::delivery;
using reference::environment;
using reference::run_product;

// Variables with every kind of value the lookup tells apart.
const environment &test_environment()
{
    static const environment entries = {
        "A=alpha",
        "C=gamma",
        "B=",                                 // empty: the marker
        "V259=" + std::string(259, 'v'),      // the longest usable value
        "V260=" + std::string(260, 'w'),      // too long: the marker
        "D={%A%}",                            // a value is never scanned again
        "A\nB=joined",                        // a name across a line end
        "EQ=a=b",                             // a value may hold "="
        "A=second",                           // the first entry of a name counts
        "=hidden",                            // the empty name is never set
        std::string(127, 'L') + "=long name", // the longest name looked up
        std::string(128, 'L') + "=never",     // one more: never looked up
    };
    return entries;
}

// Pieces that random templates are made of: the syntax, the names above,
// line ends, NUL bytes and long runs that push placeholders across the
// 2047-byte chunk boundary.
std::string random_template(std::mt19937 &random, std::size_t pieces)
{
    static const std::vector<std::string> tokens = {
        "{%",
        "%}",
        "{",
        "%",
        "}",
        "\n",
        std::string(1, '\0'),
        "A",
        "B",
        "C",
        "Z",
        "V259",
        "V260",
        "D",
        "EQ",
        "=",
        "x",
        "{%A%}",
        "{%%}",
        "{%V259%}",
        "\r\n",
        "\xff",
        "{%Z%}",
        "{%B%}",
        // Defaults, which only runs with defaults read.
        ":-",
        ":",
        "-",
        "{%A:-d%}",
        "{%Z:-d:-e%}",
        "{%B:-e%}",
        "{%A:-%}",
        "{%:-n%}",
        "{%V260:-short%}",
    };
    std::string text;
    std::uniform_int_distribution<int> choice(0, 99);
    for (std::size_t i = 0; i < pieces; ++i) {
        int kind = choice(random);
        if (kind < 85) {
            text += tokens[random() % tokens.size()];
        } else if (kind < 93) {
            text += std::string(random() % 2100 + 1, 'a');
        } else {
            text += "{%" + std::string(random() % 4 + 125, 'L') + (random() % 2 ? "%}" : "");
        }
    }
    return text;
}

// Where two outputs first differ, and the template around that point of
// the output, so that a failure can be read without a debugger.
std::string describe_difference(const std::string &text, const std::string &expected, const std::string &actual)
{
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    auto excerpt = [](const std::string &s, std::size_t from) {
        std::string shown;
        for (std::size_t i = from > 40 ? from - 40 : 0; i < s.size() && i < from + 40; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c < 0x7f) {
                shown += static_cast<char>(c);
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                shown += escaped;
            }
        }
        return shown;
    };
    return "template of " + std::to_string(text.size()) + " bytes; outputs differ at byte " + std::to_string(at) +
           "\n  expected: " + excerpt(expected, at) + "\n  actual:   " + excerpt(actual, at) +
           "\n  template: " + excerpt(text, std::min(at, text.size()));
}

std::string describe_report(const reference::strict_report &report)
{
    std::string shown;
    for (const reference::strict_entry &entry : report.listed)
        shown += "\n    line " + std::to_string(entry.line) + " gap " + std::to_string(static_cast<int>(entry.gap)) +
                 " reason " + std::to_string(static_cast<int>(entry.reason)) + " name of " +
                 std::to_string(entry.name_length) + " bytes";
    return shown + "\n    then " + std::to_string(report.more_names) + " names, " + std::to_string(report.more_gaps) +
           " gaps";
}

// The same variables after 20,000 that no template names: a table of
// more than 1 MiB, whose lookups the scan asks for ahead of it.
const environment &far_environment()
{
    static const environment entries = [] {
        environment all = test_environment();
        for (int i = 0; i < 20000; ++i)
            all.push_back("FILLER_" + std::to_string(i) + "=unused");
        return all;
    }();
    return entries;
}

// A strict run gives the default run's output, and reports what the
// reference finds, each entry at its line. The product may be given more
// variables than the reference, which no template names.
void expect_same_expansion(const std::string &text, const delivery &how,
                           const environment &product_entries = test_environment())
{
    reference::rules rules;
    rules.defaults = how.defaults;
    rules.empty_is_value = how.empty_is_value;
    rules.keep = how.keep;
    std::string expected = reference::expand(text, test_environment(), rules);
    reference::product_result result = run_product(text, product_entries, how);
    ASSERT_EQ(result.end, pump_end::Finished);
    ASSERT_TRUE(result.output == expected) << describe_difference(text, expected, result.output);
    if (!how.strict)
        return;
    reference::strict_report report = reference::report_strictly(text, test_environment(), rules);
    ASSERT_TRUE(result.report == report) << "expected" << describe_report(report) << "\n  got"
                                         << describe_report(result.report);
}

// ---- Random templates, each way of delivering them ----

struct delivery_case {
    const char *name;
    delivery how;
    // Templates tried, and the pieces in each.
    int templates;
    std::size_t pieces;
};

void PrintTo(const delivery_case &the_case, std::ostream *out)
{
    *out << the_case.name;
}

class RandomTemplates : public ::testing::TestWithParam<delivery_case> {};

TEST_P(RandomTemplates, MatchReference)
{
    const delivery_case &the_case = GetParam();
    std::mt19937 random(20240611);
    for (int i = 0; i < the_case.templates; ++i) {
        std::string text = random_template(random, random() % the_case.pieces + 1);
        SCOPED_TRACE("template number " + std::to_string(i));
        expect_same_expansion(text, the_case.how);
        if (HasFatalFailure())
            return;
    }
}

const delivery_case delivery_cases[] = {
    {"whole_reads_large_block", {128 * 1024, {}, 4096, -1, -1}, 400, 200},
    {"smallest_block", {LINE_BUF_SIZE, {}, 4096, -1, -1}, 400, 200},
    {"block_one_over_chunk", {LINE_BUF_SIZE + 1, {}, 4096, -1, -1}, 300, 200},
    {"block_of_two_chunks_less_one", {2 * LINE_BUF_SIZE - 1, {}, 4096, -1, -1}, 300, 200},
    {"one_byte_reads", {LINE_BUF_SIZE, {1}, 4096, -1, -1}, 60, 80},
    {"reads_around_chunk_length", {8192, {2046, 2047, 2048, 1, 4095}, 4096, -1, -1}, 300, 200},
    {"odd_short_reads", {5000, {3, 7, 1000, 0, 13}, 4096, -1, -1}, 300, 200},
    {"one_byte_output_buffer", {LINE_BUF_SIZE, {}, 1, -1, -1}, 100, 100},
    {"output_buffer_shorter_than_a_value", {LINE_BUF_SIZE, {777}, 100, -1, -1}, 300, 200},
    {"output_buffer_of_a_value", {4096, {}, 259, -1, -1}, 300, 200},
    {"strict_whole_reads", {128 * 1024, {}, 4096, -1, -1, true}, 400, 200},
    {"strict_smallest_block", {LINE_BUF_SIZE, {}, 4096, -1, -1, true}, 300, 200},
    {"strict_reads_around_chunk_length", {8192, {2046, 2047, 2048, 1, 4095}, 4096, -1, -1, true}, 300, 200},
    {"strict_one_byte_reads", {LINE_BUF_SIZE, {1}, 4096, -1, -1, true}, 60, 80},
    // A template that can be read again: a plain scan with the checks, and
    // the exact one only when they flagged something.
    {"strict_read_again_whole_reads", {128 * 1024, {}, 4096, -1, -1, true, true}, 400, 200},
    {"strict_read_again_smallest_block", {LINE_BUF_SIZE, {}, 4096, -1, -1, true, true}, 300, 200},
    {"strict_read_again_reads_around_chunk_length",
     {8192, {2046, 2047, 2048, 1, 4095}, 4096, -1, -1, true, true},
     300,
     200},
    {"strict_read_again_one_byte_output_buffer", {LINE_BUF_SIZE, {777}, 1, -1, -1, true, true}, 100, 100},
    // Long templates, whose reports are cut at 100 entries.
    {"strict_long_templates", {5000, {3, 7, 1000, 0, 13}, 4096, -1, -1, true}, 40, 3000},
    {"strict_read_again_long_templates", {5000, {3, 7, 1000, 0, 13}, 4096, -1, -1, true, true}, 40, 3000},
    {"defaults_whole_reads", {128 * 1024, {}, 4096, -1, -1, false, false, true}, 400, 200},
    {"defaults_odd_short_reads", {5000, {3, 7, 1000, 0, 13}, 100, -1, -1, false, false, true}, 300, 200},
    {"defaults_strict", {8192, {2046, 2047, 2048, 1, 4095}, 4096, -1, -1, true, false, true}, 300, 200},
    {"defaults_strict_read_again_with_empty_values", {128 * 1024, {}, 4096, -1, -1, true, true, true, true}, 300, 200},
    {"empty_values_strict", {128 * 1024, {}, 4096, -1, -1, true, false, false, true}, 200, 200},
    // Keeping text as written, alone and with the other rules.
    {"keep_whole_reads", {128 * 1024, {}, 4096, -1, -1, false, false, false, false, true}, 400, 200},
    {"keep_smallest_block", {LINE_BUF_SIZE, {}, 4096, -1, -1, false, false, false, false, true}, 300, 200},
    {"keep_one_byte_output_buffer", {LINE_BUF_SIZE, {777}, 1, -1, -1, false, false, false, false, true}, 100, 100},
    {"keep_with_defaults_and_empty_values",
     {5000, {3, 7, 1000, 0, 13}, 4096, -1, -1, false, false, true, true, true},
     300,
     200},
    {"keep_strict", {8192, {2046, 2047, 2048, 1, 4095}, 4096, -1, -1, true, false, false, false, true}, 300, 200},
    {"keep_strict_read_again", {128 * 1024, {}, 4096, -1, -1, true, true, true, false, true}, 300, 200},
    {"keep_strict_long_templates", {5000, {3, 7, 1000, 0, 13}, 4096, -1, -1, true, true, false, false, true}, 40, 3000},
};

INSTANTIATE_TEST_SUITE_P(Deliveries, RandomTemplates, ::testing::ValuesIn(delivery_cases),
                         [](const ::testing::TestParamInfo<delivery_case> &info) { return info.param.name; });

// Among 20,000 more variables, where the scan looks for the placeholders
// ahead of it: a name it takes wrongly, one cut by a NUL, a chunk's end or
// a read's, and one at the very end of a run change nothing.
TEST(FarTable, RandomTemplatesMatchReference)
{
    const delivery deliveries[] = {
        {128 * 1024, {}, 4096, -1, -1},
        {LINE_BUF_SIZE, {}, 4096, -1, -1},
        {8192, {2046, 2047, 2048, 1, 4095}, 4096, -1, -1},
        {5000, {3, 7, 1000, 0, 13}, 100, -1, -1},
        {LINE_BUF_SIZE, {}, 1, -1, -1},
    };
    {
        ::test_environment table(far_environment());
        ASSERT_TRUE(variables_in_far_memory(table.variables));
    }
    std::mt19937 random(20270102);
    for (const delivery &how : deliveries) {
        for (int i = 0; i < 100; ++i) {
            std::string text = random_template(random, random() % 600 + 1);
            SCOPED_TRACE("block " + std::to_string(how.block_size) + ", template number " + std::to_string(i));
            expect_same_expansion(text, how, far_environment());
            if (HasFatalFailure())
                return;
        }
    }
}

// ---- Short lines that hold NUL bytes ----

// Lines of a few bytes, each with a NUL, among which the scan takes many
// lines from one look at their bytes: text before the NUL with and without
// a "{", a placeholder open or being gathered at the NUL, a line end before
// the NUL in the same bytes, lines longer than the look, NULs after the
// first of their line, and the look's edge falling anywhere in a line (the
// prefix shifts them).
TEST(NulLines, MatchReference)
{
    const std::string nul(1, '\0');
    const std::string lines[] = {
        "ab" + nul + "cd{%A%}\n",     "{%A%}" + nul + "x\n",
        "{%B" + nul + "\n",           "{%" + nul + "%}\n",
        "x\ny" + nul + "z\n",         nul + "\n",
        "{" + nul + "%A%}\n",         std::string(70, 'q') + nul + "\n",
        "{%A%}%}" + nul + "\n",       "a{b" + nul + "\n",
        "a" + nul + "b" + nul + "\n", nul + nul + "c\n",
    };
    std::mt19937 random(5);
    for (int i = 0; i < 400; ++i) {
        std::string text(random() % 64, 'p');
        while (text.size() < 3000)
            text += lines[random() % (sizeof lines / sizeof lines[0])];
        SCOPED_TRACE("template number " + std::to_string(i));
        for (bool strict : {false, true}) {
            expect_same_expansion(text, {LINE_BUF_SIZE, {random() % 500 + 1}, 4096, -1, -1, strict, strict});
            if (HasFatalFailure())
                return;
        }
    }
}

// ---- Every split point around the chunk boundary ----

// Shapes whose syntax lands on the 2047-byte boundary, or on either side of
// it, depending on the length of the run before them.
struct boundary_shape {
    const char *name;
    std::string after_run;
};

void PrintTo(const boundary_shape &shape, std::ostream *out)
{
    *out << shape.name;
}

class ChunkBoundary : public ::testing::TestWithParam<boundary_shape> {};

TEST_P(ChunkBoundary, EveryReadSplitMatchesReference)
{
    const boundary_shape &shape = GetParam();
    for (std::size_t run = 2036; run <= 2048; ++run) {
        std::string text = std::string(run, 'a') + shape.after_run + "{%C%}\n";
        std::string expected = reference::expand(text, test_environment());
        reference::strict_report report = reference::report_strictly(text, test_environment());
        for (std::size_t split = 1; split < text.size(); ++split) {
            for (int kind = 0; kind < 3; ++kind) {
                bool strict = kind > 0;
                delivery how{LINE_BUF_SIZE, {split, 0}, 4096, -1, -1, strict, kind == 2};
                reference::product_result result = run_product(text, test_environment(), how);
                ASSERT_EQ(result.end, pump_end::Finished);
                ASSERT_TRUE(result.output == expected) << "run of " << run << ", first read of " << split << ": "
                                                       << describe_difference(text, expected, result.output);
                ASSERT_TRUE(!strict || result.report == report)
                    << "run of " << run << ", first read of " << split << ": expected" << describe_report(report)
                    << "\n  got" << describe_report(result.report);
            }
        }
    }
}

const boundary_shape boundary_shapes[] = {
    {"placeholder", "{%A%}\n"},
    {"placeholder_without_line_end", "{%A%}x"},
    {"abandoned_name", "{%A%x}y\n"},
    {"name_across_line_end", "{%A\nB%}\n"},
    {"nul_in_chunk", std::string("{%A%}\0tail\n", 11)},
    {"opener_then_close", "{%}z\n"},
    {"long_value", "{%V259%}{%V260%}\n"},
    {"brace_inside_name", "{%AB}c\n"},
    {"opener_inside_name", "{%A{%B%}\n"},
    {"name_left_open", "{%A"},
    // Twenty openers in a row, then a name.
    {"run_of_openers", "{%{%{%{%{%{%{%{%{%{%{%{%{%{%{%{%{%{%{%{%A%}\n"},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ChunkBoundary, ::testing::ValuesIn(boundary_shapes),
                         [](const ::testing::TestParamInfo<boundary_shape> &info) { return info.param.name; });

// ---- Failures part way through ----

// A read that fails hands on every whole chunk read before it, and nothing
// of the unfinished one.
TEST(FailedRead, WritesEveryWholeChunkReadBeforeIt)
{
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        std::string text = random_template(random, random() % 150 + 1);
        std::size_t fail_at = random() % text.size();
        delivery how{LINE_BUF_SIZE + random() % 3000, {random() % 3000 + 1}, 4096, static_cast<long>(fail_at), -1};
        reference::product_result result = run_product(text, test_environment(), how);
        ASSERT_EQ(result.end, pump_end::ReadFailed) << "template number " << i;
        std::string expected = reference::expand_whole_chunks_before(text, fail_at, test_environment());
        ASSERT_TRUE(result.output == expected)
            << "read failing at byte " << fail_at << ": " << describe_difference(text, expected, result.output);
    }
}

// A hand-on that fails stops the run with what was handed on before it,
// which is a beginning of the whole expansion.
TEST(FailedHandOn, StopsWithABeginningOfTheExpansion)
{
    std::mt19937 random(11);
    for (int i = 0; i < 300; ++i) {
        std::string text = random_template(random, random() % 150 + 1);
        std::string expected = reference::expand(text, test_environment());
        long fail_hand_on = static_cast<long>(random() % 6);
        delivery how{LINE_BUF_SIZE, {random() % 3000 + 1}, random() % 300 + 1, -1, fail_hand_on};
        reference::product_result result = run_product(text, test_environment(), how);
        if (result.end == pump_end::Finished) {
            ASSERT_TRUE(result.output == expected) << describe_difference(text, expected, result.output);
            continue;
        }
        ASSERT_EQ(result.end, pump_end::WriteFailed) << "template number " << i;
        ASSERT_LE(result.output.size(), expected.size());
        ASSERT_TRUE(expected.compare(0, result.output.size(), result.output) == 0)
            << "hand-on " << fail_hand_on << " failing: " << describe_difference(text, expected, result.output);
    }
}

} // namespace

namespace {

// ---- Keeping text as written: with nothing set, the template itself ----

class KeptUnchanged : public ::testing::TestWithParam<delivery_case> {};

TEST_P(KeptUnchanged, WithNothingSetTheOutputIsTheTemplate)
{
    delivery how = GetParam().how;
    // A default is a value: without defaults nothing is replaced.
    how.keep = true;
    how.defaults = false;
    std::mt19937 random(4242);
    for (int i = 0; i < GetParam().templates; ++i) {
        std::string text = random_template(random, random() % GetParam().pieces + 1);
        reference::product_result result = run_product(text, {}, how);
        ASSERT_EQ(result.end, pump_end::Finished);
        ASSERT_TRUE(result.output == text) << describe_difference(text, text, result.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, KeptUnchanged, ::testing::ValuesIn(delivery_cases),
                         [](const ::testing::TestParamInfo<delivery_case> &info) { return info.param.name; });

// Every split point around a 2047-byte piece, with nothing set: openers
// and closers that the pieces cut, and NULs, come out as written.
TEST(KeptUnchanged, EveryPieceBoundaryAndNul)
{
    for (const boundary_shape &shape : boundary_shapes) {
        for (std::size_t run = 2036; run <= 2048; ++run) {
            std::string text = std::string(run, 'a') + shape.after_run + std::string("x\0{%A%}\n", 8);
            for (std::size_t split : {std::size_t{1}, run - 1, run, run + 1, run + 2}) {
                delivery how{LINE_BUF_SIZE, {split, 0}, 4096, -1, -1};
                how.keep = true;
                reference::product_result result = run_product(text, {}, how);
                ASSERT_TRUE(result.output == text) << shape.name << ", run of " << run << ", first read of " << split
                                                   << ": " << describe_difference(text, text, result.output);
            }
        }
    }
}

} // namespace
