// The scanner and the lookup, driven through expand_chunk and
// resolve_placeholder with a controlled environment.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "expand/environment.hpp"
#include "expand/expand.hpp"

namespace {

using std::string;

// An environment of "NAME=value" entries for the lookup to answer from.
struct test_environment {
    std::vector<string> entries;
    std::vector<const char *> pointers;

    explicit test_environment(std::vector<string> list) : entries(std::move(list))
    {
        for (const string &entry : entries)
            pointers.push_back(entry.c_str());
        pointers.push_back(nullptr);
        use_environment(pointers.data());
    }
};

// A sink with a small buffer, so that long expansions are handed on in
// many pieces; everything handed on is kept in `written`.
struct collecting_sink {
    char buffer[64];
    string written;
    output_sink sink{buffer, sizeof buffer, 0, hand_on, this, false};

    static bool hand_on(output_sink &sink)
    {
        static_cast<collecting_sink *>(sink.context)->written.append(sink.buffer, sink.length);
        sink.length = 0;
        return true;
    }
    string take()
    {
        sink_flush(sink);
        string result;
        result.swap(written);
        return result;
    }
};

const std::vector<string> STANDARD_ENVIRONMENT = {"A=alpha", "B=", "C=gamma", "D={%A%}"};

struct scan_case {
    const char *name;
    // The chunks, in order, as the front end would read them.
    std::vector<string> chunks;
    // The output of each chunk.
    std::vector<string> outputs;
    std::vector<string> environment = STANDARD_ENVIRONMENT;
};

string repeat(char byte, std::size_t count)
{
    return string(count, byte);
}

const scan_case SCAN_CASES[] = {
    // Well-formed placeholders.
    {"placeholder_is_replaced_whole", {"Host={%A%}\n"}, {"Host=alpha\n"}},
    {"unset_variable_gives_marker", {"{%Z%}"}, {"[%Z%]"}},
    {"empty_value_gives_marker", {"{%B%}"}, {"[%B%]"}},
    {"empty_name_is_looked_up", {"{%%}"}, {"[%%]"}},
    {"adjacent_placeholders", {"{%A%}{%C%}"}, {"alphagamma"}},
    {"replacement_is_not_scanned_again", {"{%D%}"}, {"{%A%}"}},
    {"marker_after_a_value_reuses_nothing", {"{%A%}{%Z%}"}, {"alpha[%Z%]"}},

    // Text that only looks like a placeholder.
    {"stray_braces_and_percents_are_copied", {"50% off {x} {y%"}, {"50% off {x} {y%"}},
    {"closing_brace_before_and_after", {"}{%A%}}"}, {"}alpha}"}},
    {"percent_brace_after_placeholder", {"{%A%}%}"}, {"alpha%}"}},
    {"brace_before_opener", {"{{%A%}"}, {"{alpha"}},
    {"percent_before_opener", {"%{%A%}"}, {"%alpha"}},
    {"brace_at_end_of_input", {"end{"}, {"end{"}},

    // Abandoned names.
    {"percent_without_brace_abandons_name", {"{%A%x}"}, {"x"}},
    {"abandoned_name_then_new_name", {"{%A%B%}"}, {"B"}},
    {"brace_alone_abandons_name_and_closes", {"{%A}rest{%Z%}"}, {"rest[%Z%]"}},
    {"opener_inside_name_loses_its_brace", {"{%A{%}"}, {"alpha"}},
    {"brace_without_percent_joins_name", {"{%A{B%}"}, {"[%A{B%]"}},
    {"opened_state_copies_text_until_closed", {"{%A%xy{z}w"}, {"xy{zw"}},
    {"opener_in_opened_state_is_dropped", {"{%A%x{%C%}"}, {"xgamma"}},

    // Chunk boundaries.
    {"name_across_lines_holds_the_line_end", {"x{%A\n", "B%}y\n"}, {"x", "[%A\nB%]y\n"}},
    {"name_across_lines_found_when_set", {"x{%A\n", "B%}y\n"}, {"x", "joined\ny\n"}, {"A\nB=joined\n"}},
    {"brace_on_next_line_closes_opener", {"{%A\n", "}\n", "{%C%}\n"}, {"", "\n", "gamma\n"}},
    {"opener_split_by_boundary_is_text", {repeat('a', 2046) + "{", "%A%}\n"}, {repeat('a', 2046) + "{", "%A%}\n"}},
    {"closer_split_by_boundary_abandons_name",
     {repeat('a', 2043) + "{%A%", "}\n", "{%Z%}"},
     {repeat('a', 2043), "\n", "[%Z%]"}},
    {"unfinished_placeholder_writes_nothing", {"keep{%A"}, {"keep"}},

    // NUL bytes.
    {"nul_ends_the_chunk_text", {string("ab\0cd\n", 6)}, {"ab"}},
    {"nul_inside_name_keeps_gathering_in_next_chunk", {string("{%A\0B\n", 6), "%}\n"}, {"", "alpha\n"}},
    {"nul_first", {string("\0{%A%}\n", 7)}, {""}},

    // Values at the limits.
    {"value_of_259_characters_is_used", {"{%L%}"}, {repeat('v', 259)}, {"L=" + repeat('v', 259)}},
    {"value_of_260_characters_gives_marker", {"{%L%}"}, {"[%L%]"}, {"L=" + repeat('v', 260)}},
    {"line_of_long_values_is_written_whole",
     {"{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}{%L%}\n"},
     {[] {
         string line;
         for (int i = 0; i < 16; ++i)
             line += repeat('v', 259);
         return line + "\n";
     }()},
     {"L=" + repeat('v', 259)}},

    // Names at the limit.
    {"name_of_127_characters_is_looked_up", {"{%" + repeat('N', 127) + "%}"}, {"found"}, {repeat('N', 127) + "=found"}},
    {"name_of_128_characters_is_not_cut_down",
     {"{%" + repeat('N', 128) + "%}"},
     {"[%" + repeat('N', 127) + "...%]"},
     {repeat('N', 127) + "=wrong"}},
    {"long_name_across_chunks_is_not_cut_down",
     {"{%" + repeat('N', 100) + "\n", repeat('N', 100) + "%}\n"},
     {"", "[%" + repeat('N', 100) + "\n" + repeat('N', 26) + "...%]\n"}},
    {"name_after_a_long_name_starts_empty",
     {"{%" + repeat('N', 300) + "%}{%A%}"},
     {"[%" + repeat('N', 127) + "...%]alpha"}},
};

void PrintTo(const scan_case &row, std::ostream *stream)
{
    *stream << row.name;
}

class scan_test : public ::testing::TestWithParam<scan_case> {};

TEST_P(scan_test, expands_chunk_by_chunk)
{
    const scan_case &row = GetParam();
    test_environment environment(row.environment);
    collecting_sink output;
    scan_state state;
    ASSERT_EQ(row.chunks.size(), row.outputs.size());
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
        expand_chunk(state, row.chunks[i].data(), row.chunks[i].size(), output.sink);
        EXPECT_EQ(output.take(), row.outputs[i]) << "chunk " << i;
    }
}

// Chunks that end with line ends may be scanned as one run.
TEST_P(scan_test, expands_the_same_when_lines_are_scanned_together)
{
    const scan_case &row = GetParam();
    test_environment environment(row.environment);
    string expected;
    for (const string &output : row.outputs)
        expected += output;
    collecting_sink output;
    scan_state state;
    string run;
    for (const string &chunk : row.chunks) {
        run += chunk;
        if (chunk.back() != '\n') {
            expand_chunk(state, run.data(), run.size(), output.sink);
            run.clear();
        }
    }
    expand_chunk(state, run.data(), run.size(), output.sink);
    EXPECT_EQ(output.take(), expected);
}

INSTANTIATE_TEST_SUITE_P(rules, scan_test, ::testing::ValuesIn(SCAN_CASES),
                         [](const auto &info) { return string(info.param.name); });

TEST(scan_state_test, abandoned_name_leaves_the_state_opened)
{
    test_environment environment(STANDARD_ENVIRONMENT);
    collecting_sink output;
    scan_state state;
    string text = "{%AB%x";
    expand_chunk(state, text.data(), text.size(), output.sink);
    EXPECT_TRUE(state.open);
    EXPECT_FALSE(state.gathering);
    EXPECT_STREQ(state.name, "");
    EXPECT_EQ(state.name_length, 0u);
}

TEST(sink_test, failed_hand_on_drops_everything_after_it)
{
    char buffer[8];
    int calls = 0;
    output_sink sink{buffer,
                     sizeof buffer,
                     0,
                     [](output_sink &failing) {
                         ++*static_cast<int *>(failing.context);
                         return false;
                     },
                     &calls,
                     false};
    sink_append(sink, "0123456789", 10);
    EXPECT_TRUE(sink.failed);
    sink_append(sink, "more", 4);
    EXPECT_FALSE(sink_flush(sink));
    EXPECT_EQ(calls, 1);
}

// The lookup and its environment layer.

struct lookup_case {
    const char *name;
    string placeholder_name;
    std::vector<string> environment;
    string expected;
};

const lookup_case LOOKUP_CASES[] = {
    {"value_is_used", "A", {"A=alpha"}, "alpha"},
    {"first_of_duplicate_entries_wins", "A", {"A=first", "A=second"}, "first"},
    {"entry_without_equals_is_no_variable", "A", {"A", "AB=x"}, "[%A%]"},
    {"longer_entry_name_does_not_match", "A", {"AB=x", "A=y"}, "y"},
    {"name_with_equals_never_matches", "A=B", {"A=B=x"}, "[%A=B%]"},
    {"empty_name_never_matches", "", {"=x"}, "[%%]"},
    {"names_differ_by_case", "path", {"PATH=/bin"}, "[%path%]"},
    {"name_with_line_end", "A\nB", {"A\nB=joined"}, "joined"},
    {"value_may_hold_equals_signs", "A", {"A==x="}, "=x="},
};

void PrintTo(const lookup_case &row, std::ostream *stream)
{
    *stream << row.name;
}

class lookup_test : public ::testing::TestWithParam<lookup_case> {};

TEST_P(lookup_test, resolves)
{
    const lookup_case &row = GetParam();
    test_environment environment(row.environment);
    replacement value = resolve_placeholder(row.placeholder_name.c_str(), row.placeholder_name.size());
    EXPECT_EQ(string(value.text, value.length), row.expected);
}

INSTANTIATE_TEST_SUITE_P(environment, lookup_test, ::testing::ValuesIn(LOOKUP_CASES),
                         [](const auto &info) { return string(info.param.name); });

std::vector<string> numbered_environment(std::size_t count)
{
    std::vector<string> entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back("VAR_" + std::to_string(i) + "=value " + std::to_string(i));
    return entries;
}

// Environments small enough for the index and too large for it give the
// same answers.
TEST(lookup_size_test, every_variable_is_found_in_small_and_huge_environments)
{
    for (std::size_t count : {std::size_t{1}, std::size_t{3000}, std::size_t{40000}}) {
        test_environment environment(numbered_environment(count));
        for (std::size_t i = 0; i < count; i += 1 + count / 50) {
            string name = "VAR_" + std::to_string(i);
            replacement value = resolve_placeholder(name.c_str(), name.size());
            EXPECT_EQ(string(value.text, value.length), "value " + std::to_string(i)) << count;
        }
        replacement missing = resolve_placeholder("VAR_", 4);
        EXPECT_EQ(string(missing.text, missing.length), "[%VAR_%]") << count;
    }
}

// What a lookup must answer: the first entry of the name, its value when it
// is usable, else the marker.
string naive_lookup(const std::vector<string> &entries, const string &name)
{
    for (const string &entry : entries)
        if (!name.empty() && entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
            entry[name.size()] == '=') {
            string value = entry.substr(name.size() + 1);
            if (!value.empty() && value.size() < VALUE_BUF_SIZE)
                return value;
            break;
        }
    return "[%" + name + "%]";
}

// Names that share prefixes and lengths, duplicates and empty or too-long
// values, in environments on both sides of the size where the index changes
// how it places names; both lookups must agree with the naive one.
TEST(lookup_size_test, random_environments_agree_with_a_plain_search)
{
    std::mt19937 random(7);
    const string alphabet = "AB_1a";
    auto random_name = [&] {
        string name(1 + random() % 20, 'A');
        for (char &byte : name)
            byte = alphabet[random() % alphabet.size()];
        return name;
    };
    for (std::size_t size = 0; size <= 48; ++size) {
        std::vector<string> entries;
        std::vector<string> names;
        for (std::size_t i = 0; i < size; ++i) {
            string name = random() % 4 == 0 && !names.empty() ? names[random() % names.size()] : random_name();
            std::size_t value_length = random() % 5 == 0 ? (random() % 2 == 0 ? 0 : 259 + random() % 3) : random() % 30;
            names.push_back(name);
            entries.push_back(name + "=" + string(value_length, static_cast<char>('a' + i % 26)));
        }
        for (int i = 0; i < 20; ++i)
            names.push_back(random_name());
        test_environment environment(entries);
        for (const string &name : names) {
            string expected = naive_lookup(entries, name);
            replacement plain = resolve_placeholder(name.data(), name.size());
            EXPECT_EQ(string(plain.text, plain.length), expected) << name << " in " << size;
            // The in-place lookup may read sixteen bytes of the name and
            // of the value it gives.
            string padded = name + string(NAME_READ_WIDTH, '%');
            replacement in_place = resolve_placeholder_in_place(padded.data(), name.size());
            EXPECT_EQ(string(in_place.text, in_place.length), expected) << name << " in " << size;
        }
    }
}

// The scanner copies short values in fixed sixteen-byte moves; a value found
// by going through a huge environment entry by entry must allow that too
// (an overread shows under AddressSanitizer).
TEST(lookup_size_test, short_values_of_a_huge_environment_expand_whole)
{
    std::vector<string> entries = numbered_environment(40000);
    entries.emplace_back("SHORT=ab");
    test_environment environment(entries);
    collecting_sink output;
    scan_state state;
    string text = "x{%SHORT%}y{%VAR_7%} and enough text after it\n";
    expand_chunk(state, text.data(), text.size(), output.sink);
    EXPECT_EQ(output.take(), "xabyvalue 7 and enough text after it\n");
}

TEST(lookup_size_test, changing_the_environment_rebuilds_the_index)
{
    test_environment first({"A=one"});
    EXPECT_STREQ(resolve_placeholder("A", 1).text, "one");
    test_environment second({"A=two"});
    EXPECT_STREQ(resolve_placeholder("A", 1).text, "two");
}

#ifndef _WIN32
TEST(environment_layer_test, fills_the_buffer_only_when_the_value_fits)
{
    test_environment environment({"SHORT=abc", "EMPTY="});
    char buffer[4] = "xyz";
    EXPECT_EQ(GetEnvironmentVariableA("SHORT", buffer, 3), 4u);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(GetEnvironmentVariableA("MISSING", buffer, 4), 0u);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(GetEnvironmentVariableA("SHORT", buffer, 4), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(GetEnvironmentVariableA("EMPTY", buffer, 4), 0u);
    EXPECT_STREQ(buffer, "");
}
#endif

} // namespace
