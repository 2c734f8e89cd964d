// The scanner and the lookup, driven through expand_chunks and
// resolve_placeholder with a controlled environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "tests/reference/reference.hpp"
#include "tests/support.hpp"

namespace {

using std::string;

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

std::vector<string> numbered_environment(std::size_t count)
{
    std::vector<string> entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back("VAR_" + std::to_string(i) + "=value " + std::to_string(i));
    return entries;
}

string openers(std::size_t count)
{
    string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "{%";
    return text;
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
    // Placeholders named again, with text enough after them to be replayed
    // from the last few completed: each marker keeps its own name, and a
    // name pushed out by four others is looked up again.
    {"names_used_again_give_their_own_replacements",
     {"{%Z%}{%Y%}{%A%}{%B%}{%Z%}{%Y%}{%A%}{%B%}{%C%}{%X%}{%Z%}{%Z%}{%C%} and text to read on\n"},
     {"[%Z%][%Y%]alpha[%B%][%Z%][%Y%]alpha[%B%]gamma[%X%][%Z%][%Z%]gamma and text to read on\n"}},
    {"names_that_only_begin_alike_are_not_taken_for_each_other",
     {"{%A%}{%AB%}{%A%%}{%A%}{%A}{%A%} and text to read on\n"},
     {"alpha[%AB%]alphaalpha and text to read on\n"}},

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

    // Runs of openers after an opener: each "{%" flips between Opened and
    // Gathering, and a "}" after the last one completes the empty name.
    {"odd_run_of_openers_in_a_name_ends_opened", {"{%A" + openers(17) + "B%}"}, {"B"}},
    {"run_of_openers_in_opened_state", {"{%A%x" + openers(16) + "{C%}y"}, {"x{Cy"}},
    {"run_of_openers_closed_by_a_brace", {"{%A%x" + openers(16) + "}y"}, {"x[%%]y"}},
    {"run_of_openers_from_text", {"z" + openers(20) + "}w"}, {"z[%%]w"}},

    // Chunk boundaries.
    {"name_across_lines_holds_the_line_end", {"x{%A\n", "B%}y\n"}, {"x", "[%A\nB%]y\n"}},
    {"name_across_lines_found_when_set", {"x{%A\n", "B%}y\n"}, {"x", "joined\ny\n"}, {"A\nB=joined\n"}},
    {"brace_on_next_line_closes_opener", {"{%A\n", "}\n", "{%C%}\n"}, {"", "\n", "gamma\n"}},
    {"opener_split_by_boundary_is_text", {repeat('a', 2046) + "{", "%A%}\n"}, {repeat('a', 2046) + "{", "%A%}\n"}},
    {"closer_split_by_boundary_abandons_name",
     {repeat('a', 2043) + "{%A%", "}\n", "{%Z%}"},
     {repeat('a', 2043), "\n", "[%Z%]"}},
    {"unfinished_placeholder_writes_nothing", {"keep{%A"}, {"keep"}},
    {"abandoned_name_leaves_an_opener_for_the_next_chunk", {"{%AB%x", "y%C%}z"}, {"x", "ygammaz"}},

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
    string_sink output;
    scan_state state;
    ASSERT_EQ(row.chunks.size(), row.outputs.size());
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
        // A copy of exactly the chunk's bytes: a read past them shows under
        // AddressSanitizer.
        std::vector<char> chunk(row.chunks[i].begin(), row.chunks[i].end());
        expand_chunks(state, environment.context, chunk.data(), chunk.size(), output.sink);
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
    string_sink output;
    scan_state state;
    string run;
    for (const string &chunk : row.chunks) {
        run += chunk;
        if (chunk.back() != '\n') {
            expand_chunks(state, environment.context, run.data(), run.size(), output.sink);
            run.clear();
        }
    }
    expand_chunks(state, environment.context, run.data(), run.size(), output.sink);
    EXPECT_EQ(output.take(), expected);
}

INSTANTIATE_TEST_SUITE_P(rules, scan_test, ::testing::ValuesIn(SCAN_CASES),
                         [](const auto &info) { return string(info.param.name); });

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

// Texts of every short length, moved in sixteen-byte copies where the
// sink has that much room and copied where it has not, with the bytes
// after each text readable and never wanted: the sink must hold exactly the
// texts, across every hand-on.
TEST(sink_test, short_texts_with_readable_bytes_after_them_arrive_exact)
{
    string_sink output(21);
    string expected;
    for (std::size_t round = 0; round < 40; ++round) {
        std::size_t length = round % 18;
        string source = string(length, static_cast<char>('a' + round % 26)) + string(SINK_MOVE_WIDTH, '#');
        sink_append(output.sink, source.data(), length, source.size());
        expected.append(source, 0, length);
    }
    EXPECT_EQ(output.take(), expected);
}

// The callers' claims on what may be read, checked where asserts are on: a
// claim that is false must stop the run, not let a fixed-width load read
// past the text. Each row makes one false claim.
struct broken_claim {
    const char *name;
    void (*make)();
};

const broken_claim BROKEN_CLAIMS[] = {
    {"sink_text_readable_shorter_than_text",
     [] {
         string_sink output;
         const char text[] = "0123456789";
         sink_append(output.sink, text, 10, 5);
     }},
    {"name_readable_shorter_than_name",
     [] {
         test_environment environment({"NAME=value"});
         resolve_placeholder(environment.context.lookup, "NAME", 4, 2);
     }},
    {"chunk_of_2047_bytes_without_line_end_before_more_text",
     [] {
         test_environment environment({});
         string_sink output;
         scan_state state;
         string run = string(LINE_BUF_SIZE - 1, 'a') + "b\n";
         expand_chunks(state, environment.context, run.data(), run.size(), output.sink);
     }},
};

void PrintTo(const broken_claim &row, std::ostream *stream)
{
    *stream << row.name;
}

class broken_claim_test : public ::testing::TestWithParam<broken_claim> {};

TEST_P(broken_claim_test, aborts_where_asserts_are_on)
{
#ifdef NDEBUG
    GTEST_SKIP() << "asserts are off in this build";
#else
    EXPECT_DEATH(GetParam().make(), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(contracts, broken_claim_test, ::testing::ValuesIn(BROKEN_CLAIMS),
                         [](const auto &info) { return string(info.param.name); });

// The same claims, true at their limits, pass: a run of whole chunks may
// end with a chunk of 2047 bytes without its line end, and readable bytes
// may be exactly the text's own.
TEST(claim_test, claims_true_at_their_limits_are_accepted)
{
    test_environment environment({"NAME=value"});
    string_sink output;
    scan_state state;
    string run = "{%NAME%}\n" + string(LINE_BUF_SIZE - 1, 'a');
    expand_chunks(state, environment.context, run.data(), run.size(), output.sink);
    EXPECT_EQ(output.take(), "value\n" + string(LINE_BUF_SIZE - 1, 'a'));
    replacement value = resolve_placeholder(environment.context.lookup, "NAME", 4, 4);
    EXPECT_EQ(string(value.text, value.length), "value");
    sink_append(output.sink, "0123456789", 10, 10);
    EXPECT_EQ(output.take(), "0123456789");
}

// The lookup and its environment layer.

struct lookup_case {
    const char *name;
    string placeholder_name;
    std::vector<string> environment;
    string expected;
    marker_reason reason;
};

const lookup_case LOOKUP_CASES[] = {
    {"value_is_used", "A", {"A=alpha"}, "alpha", marker_reason::None},
    {"first_of_duplicate_entries_wins", "A", {"A=first", "A=second"}, "first", marker_reason::None},
    {"first_entry_wins_even_when_unusable", "A", {"A=", "A=second"}, "[%A%]", marker_reason::EmptyValue},
    {"entry_without_equals_is_no_variable", "A", {"A", "AB=x"}, "[%A%]", marker_reason::NotSet},
    {"longer_entry_name_does_not_match", "A", {"AB=x", "A=y"}, "y", marker_reason::None},
    {"name_with_equals_never_matches", "A=B", {"A=B=x"}, "[%A=B%]", marker_reason::NameHasEquals},
    {"empty_name_never_matches", "", {"=x"}, "[%%]", marker_reason::EmptyName},
    {"names_differ_by_case", "path", {"PATH=/bin"}, "[%path%]", marker_reason::NotSet},
    {"name_with_line_end", "A\nB", {"A\nB=joined"}, "joined", marker_reason::None},
    {"value_may_hold_equals_signs", "A", {"A==x="}, "=x=", marker_reason::None},
    {"value_of_259_bytes_is_used", "L", {"L=" + string(259, 'v')}, string(259, 'v'), marker_reason::None},
    {"value_of_260_bytes_gives_marker", "L", {"L=" + string(260, 'v')}, "[%L%]", marker_reason::ValueTooLong},
    {"name_of_128_bytes_is_not_looked_up",
     string(128, 'N'),
     {string(128, 'N') + "=x", string(127, 'N') + "=y"},
     "[%" + string(127, 'N') + "...%]",
     marker_reason::NameTooLong},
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
    replacement value =
        resolve_placeholder(environment.context.lookup, row.placeholder_name.c_str(), row.placeholder_name.size());
    EXPECT_EQ(string(value.text, value.length), row.expected);
    EXPECT_EQ(value.reason, row.reason);
}

INSTANTIATE_TEST_SUITE_P(environment, lookup_test, ::testing::ValuesIn(LOOKUP_CASES),
                         [](const auto &info) { return string(info.param.name); });

TEST(lookup_reason_test, too_long_value_tells_its_length)
{
    test_environment environment({"L=" + string(5000, 'v')});
    replacement value = resolve_placeholder(environment.context.lookup, "L", 1);
    EXPECT_EQ(value.reason, marker_reason::ValueTooLong);
    EXPECT_EQ(value.value_length, 5000u);
}

// The run's own rules for values: the longest one used, and whether an
// empty one is used as empty text.

struct value_rules {
    std::size_t value_max;
    bool empty_is_value;
};

struct value_rules_case {
    const char *name;
    value_rules rules;
    std::vector<string> environment;
    string placeholder_name;
    string expected;
    marker_reason reason;
};

const std::size_t LONGEST = std::size_t{128} * 1024;

const value_rules_case VALUE_RULES_CASES[] = {
    {"one_below_a_small_limit_is_used", {5, false}, {"V=4444"}, "V", "4444", marker_reason::None},
    {"at_a_small_limit_is_used", {5, false}, {"V=55555"}, "V", "55555", marker_reason::None},
    {"one_past_a_small_limit_gives_marker", {5, false}, {"V=666666"}, "V", "[%V%]", marker_reason::ValueTooLong},
    // Sixteen bytes is where a value stops being copied into the index.
    {"at_a_limit_of_sixteen_is_used", {16, false}, {"V=" + string(16, 'v')}, "V", string(16, 'v'), marker_reason::None},
    {"one_past_a_limit_of_sixteen_gives_marker",
     {16, false},
     {"V=" + string(17, 'v')},
     "V",
     "[%V%]",
     marker_reason::ValueTooLong},
    {"one_past_a_limit_of_fifteen_gives_marker",
     {15, false},
     {"V=" + string(16, 'v')},
     "V",
     "[%V%]",
     marker_reason::ValueTooLong},
    {"one_below_128_kib_is_used",
     {LONGEST, false},
     {"V=" + string(LONGEST - 1, 'v')},
     "V",
     string(LONGEST - 1, 'v'),
     marker_reason::None},
    {"at_128_kib_is_used",
     {LONGEST, false},
     {"V=" + string(LONGEST, 'v')},
     "V",
     string(LONGEST, 'v'),
     marker_reason::None},
    {"one_past_128_kib_gives_marker",
     {LONGEST, false},
     {"V=" + string(LONGEST + 1, 'v')},
     "V",
     "[%V%]",
     marker_reason::ValueTooLong},
    {"limit_of_zero_uses_no_value", {0, false}, {"V=v"}, "V", "[%V%]", marker_reason::ValueTooLong},
    {"empty_gives_marker_when_empty_is_off", {LONGEST, false}, {"V="}, "V", "[%V%]", marker_reason::EmptyValue},
    {"empty_is_used_when_empty_is_on", {VALUE_MAX_DEFAULT, true}, {"V="}, "V", "", marker_reason::None},
    {"empty_is_used_under_a_limit_of_zero", {0, true}, {"V="}, "V", "", marker_reason::None},
    {"not_set_gives_marker_when_empty_is_on", {VALUE_MAX_DEFAULT, true}, {"W="}, "V", "[%V%]", marker_reason::NotSet},
    {"first_entry_wins_when_it_is_empty", {VALUE_MAX_DEFAULT, true}, {"V=", "V=second"}, "V", "", marker_reason::None},
};

void PrintTo(const value_rules_case &row, std::ostream *stream)
{
    *stream << row.name;
}

class value_rules_test : public ::testing::TestWithParam<value_rules_case> {};

TEST_P(value_rules_test, resolves)
{
    const value_rules_case &row = GetParam();
    test_environment environment(row.environment);
    environment.context.lookup.value_max = row.rules.value_max;
    environment.context.lookup.empty_is_value = row.rules.empty_is_value;
    replacement value =
        resolve_placeholder(environment.context.lookup, row.placeholder_name.c_str(), row.placeholder_name.size());
    EXPECT_EQ(string(value.text, value.length), row.expected);
    EXPECT_EQ(value.reason, row.reason);
    EXPECT_GE(value.readable, value.length);
}

INSTANTIATE_TEST_SUITE_P(environment, value_rules_test, ::testing::ValuesIn(VALUE_RULES_CASES),
                         [](const auto &info) { return string(info.param.name); });

// A long value is used where the environment holds it, never copied: that
// keeps memory the same whatever the limit.
TEST(value_rules_use_test, long_value_is_used_where_the_environment_holds_it)
{
    test_environment environment({"V=" + string(LONGEST, 'v')});
    environment.context.lookup.value_max = LONGEST;
    replacement value = resolve_placeholder(environment.context.lookup, "V", 1);
    EXPECT_EQ(value.text, environment.entries[0].c_str() + 2);
    EXPECT_EQ(value.length, LONGEST);
}

// Values of every length around the sixteen-byte copies, and far longer
// than the sink, between text: the sink, of exactly its size, gets every
// byte once and nothing past any value.
TEST(value_rules_use_test, values_of_every_length_expand_exact_through_a_small_sink)
{
    std::vector<string> entries;
    string text;
    string expected;
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 40; ++length)
        lengths.push_back(length);
    for (std::size_t length : {std::size_t{255}, std::size_t{4096}, LONGEST - 1, LONGEST})
        lengths.push_back(length);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        string name = "V" + std::to_string(i);
        string value(lengths[i], static_cast<char>('a' + i % 26));
        entries.push_back(name);
        entries.back() += "=" + value;
        text += "<{%" + name + "%}>";
        expected += "<" + value + ">";
    }
    text += "\n";
    expected += "\n";
    test_environment environment(entries);
    environment.context.lookup.value_max = LONGEST;
    environment.context.lookup.empty_is_value = true;
    for (std::size_t capacity : {std::size_t{17}, std::size_t{64}, std::size_t{256} * 1024}) {
        string_sink output(capacity);
        scan_state state;
        std::vector<char> chunk(text.begin(), text.end());
        expand_chunks(state, environment.context, chunk.data(), chunk.size(), output.sink);
        EXPECT_EQ(output.take(), expected) << capacity;
    }
}

// Environments that fit the environment's own table and those that need a
// table of their size, up to the largest that Linux passes, give the same
// answers.
TEST(lookup_size_test, every_variable_is_found_in_small_and_huge_environments)
{
    for (std::size_t count :
         {std::size_t{1}, std::size_t{511}, std::size_t{513}, std::size_t{3000}, std::size_t{200000}}) {
        test_environment environment(numbered_environment(count));
        for (std::size_t i = 0; i < count; i += 1 + count / 50) {
            string name = "VAR_" + std::to_string(i);
            replacement value = resolve_placeholder(environment.context.lookup, name.c_str(), name.size());
            EXPECT_EQ(string(value.text, value.length), "value " + std::to_string(i)) << count;
        }
        string last = "VAR_" + std::to_string(count - 1);
        replacement value = resolve_placeholder(environment.context.lookup, last.c_str(), last.size());
        EXPECT_EQ(string(value.text, value.length), "value " + std::to_string(count - 1)) << count;
        replacement missing = resolve_placeholder(environment.context.lookup, "VAR_", 4);
        EXPECT_EQ(string(missing.text, missing.length), "[%VAR_%]") << count;
    }
}

// Names that share prefixes and lengths, duplicates and empty or too-long
// values, in environments on both sides of the size where the index needs a
// table of its own; the lookup must agree with the reference.
TEST(lookup_size_test, random_environments_agree_with_the_reference)
{
    std::mt19937 random(7);
    const string alphabet = "AB_1a";
    auto random_name = [&] {
        // Up to 40 bytes: names past the sixteen of the key are hashed
        // word by word.
        string name(1 + random() % 40, 'A');
        for (char &byte : name)
            byte = alphabet[random() % alphabet.size()];
        return name;
    };
    for (std::size_t size : {0, 1, 2, 5, 17, 31, 32, 33, 48, 500, 600, 2000, 20000}) {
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
        // In the largest, a sample of the names set and every name unset:
        // the reference walks all the entries for each.
        std::size_t stride = size > 5000 ? size / 500 : 1;
        for (std::size_t at = 0; at < names.size(); ++at) {
            if (at < size && at % stride != 0)
                continue;
            const string &name = names[at];
            // An exact copy of the name: a read past it shows under
            // AddressSanitizer.
            std::vector<char> exact(name.begin(), name.end());
            replacement value = resolve_placeholder(environment.context.lookup, exact.data(), exact.size());
            string expected = reference::replacement_for(name, entries);
            EXPECT_EQ(string(value.text, value.length), expected) << name << " in " << size;
            // The same name with text after it that may be read, as a name
            // in the middle of a template is: the bytes after it never
            // count, and the value given may be read as far as it says.
            string in_text = name + "%}" + names[random() % names.size()] + string(16, 'A');
            value = resolve_placeholder(environment.context.lookup, in_text.data(), name.size(), in_text.size());
            EXPECT_EQ(string(value.text, value.length), expected) << name << " in " << size;
            EXPECT_GE(value.readable, value.length);
        }
    }
}

// Each layout of the index: the environment's own table, a mapped table,
// and one of more than 1 MiB.
const std::size_t LAYOUT_SIZES[] = {0, 3000, 20000};

// Names alike in their first sixteen bytes and their length, told apart only
// by a byte of the part kept beside the key (up to 32 bytes) or of the part
// read from the entry; a value of fifteen bytes is held in the index, one of
// sixteen read from the entry.
TEST(lookup_size_test, names_alike_but_for_one_byte_are_told_apart_in_every_layout)
{
    const string prefix = "SERVICE_ACCOUNT_";
    const std::vector<std::pair<string, string>> variables = {
        {prefix + "x", "seventeen x"},
        {prefix + "y", "seventeen y"},
        {prefix + string(15, 'a') + "x", "thirty-two x"},
        {prefix + string(15, 'a') + "y", "thirty-two y, 16"},
        {prefix + "x" + string(15, 'a'), "thirty-two, x first"},
        {prefix + string(16, 'a') + "x", "thirty-three x"},
        {prefix + string(16, 'a') + "y", "thirty-three y"},
        {prefix + string(40, 'a') + "x", string(15, 'v')},
        {prefix + string(40, 'a') + "y", string(16, 'w')},
        {prefix, "sixteen"},
    };
    const std::vector<string> unset = {prefix + "z",
                                       prefix + string(15, 'a') + "z",
                                       prefix + string(16, 'a') + "z",
                                       prefix + string(16, 'a'),
                                       prefix + "x" + string(14, 'a'),
                                       "SERVICE_ACCOUNT"};
    for (std::size_t fillers : LAYOUT_SIZES) {
        std::vector<string> entries = numbered_environment(fillers);
        for (const auto &[name, value] : variables)
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2),
                           string(name).append("=").append(value));
        test_environment environment(entries);
        for (const auto &[name, value] : variables) {
            std::vector<char> exact(name.begin(), name.end());
            replacement found = resolve_placeholder(environment.context.lookup, exact.data(), exact.size());
            EXPECT_EQ(string(found.text, found.length), value) << name << " among " << fillers;
        }
        for (const string &name : unset) {
            std::vector<char> exact(name.begin(), name.end());
            replacement found = resolve_placeholder(environment.context.lookup, exact.data(), exact.size());
            EXPECT_EQ(found.reason, marker_reason::NotSet) << name << " among " << fillers;
        }
    }
}

// Names of one length that differ in no byte of the key, only in bytes
// beside it or in the entry: so many of them, half set and half not, that
// probe runs hold several, and a name is taken for another that shares its
// run unless every byte is compared. One family for each layout.
TEST(lookup_size_test, look_alike_names_sharing_probe_runs_are_told_apart_in_every_layout)
{
    const string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (std::size_t family : {std::size_t{800}, std::size_t{6000}, std::size_t{48000}}) {
        std::vector<string> names;
        for (std::size_t length : {17, 24, 32, 33, 56}) {
            const std::size_t varied[] = {16, 16 + (length - 16) / 2, length - 1};
            for (std::size_t i = 0; i < family / 5; ++i) {
                string name = "SERVICE_ACCOUNT_" + string(length - 16, '_');
                for (std::size_t at = 0, rest = i; at < 3; ++at, rest /= digits.size())
                    name[varied[at]] = digits[rest % digits.size()];
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        auto value_of = [](std::size_t i) {
            return i % 3 == 0 ? string(16 + i % 5, 'w') + std::to_string(i) : "v" + std::to_string(i);
        };
        std::vector<string> entries;
        for (std::size_t i = 0; i < names.size(); i += 2)
            entries.push_back(names[i] + "=" + value_of(i));
        test_environment environment(entries);
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::vector<char> exact(names[i].begin(), names[i].end());
            replacement found = resolve_placeholder(environment.context.lookup, exact.data(), exact.size());
            string expected = i % 2 == 0 ? value_of(i) : "[%" + names[i] + "%]";
            ASSERT_EQ(string(found.text, found.length), expected) << names[i] << " among " << entries.size();
            // As a name in the middle of a template, where the bytes after
            // it may be read and the tail is loaded in fixed words: the
            // next look-alike name after it must not count.
            string in_text = names[i] + "%}" + names[(i + 1) % names.size()];
            found = resolve_placeholder(environment.context.lookup, in_text.data(), names[i].size(), in_text.size());
            ASSERT_EQ(string(found.text, found.length), expected) << names[i] << " in text, among " << entries.size();
        }
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENVFILL_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ENVFILL_TEST_UNDER_ASAN)
#define ENVFILL_TEST_UNDER_ASAN 1
#endif

// Loads `entries` with the address space used up, so that no table can be
// mapped, and exits 0 when every answer is right.
[[noreturn]] void look_up_without_room_for_a_table(const char *const *entries)
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    char sizes[128] = {};
    if (statm == nullptr || std::fgets(sizes, sizeof sizes, statm) == nullptr)
        _exit(2);
    std::fclose(statm);
    unsigned long pages = std::strtoul(sizes, nullptr, 10);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = (pages + 256) * static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(3);
    static environment variables;
    load_environment(variables, entries);
    if (variables.slots != nullptr)
        _exit(4);
    const std::pair<const char *, const char *> expected[] = {{"VAR_0", "value 0"},
                                                              {"VAR_7", "shadowed"},
                                                              {"VAR_19999", "value 19999"},
                                                              {"EMPTY", ""},
                                                              {"VAR_20000", nullptr},
                                                              {"VAR_", nullptr},
                                                              {"A=B", nullptr},
                                                              {"A", "B=x"}};
    for (const auto &[name, value] : expected) {
        variable_value found = find_variable(variables, name, std::strlen(name), 0, VALUE_MAX_DEFAULT);
        if (value == nullptr ? found.text != nullptr
                             : found.text == nullptr || string(found.text, found.length) != value) {
            std::fprintf(stderr, "wrong answer for %s\n", name);
            _exit(1);
        }
    }
    _exit(0);
}

// A large environment whose table cannot be mapped is searched entry by
// entry, with the same answers, the first entry of a name still the one
// that counts.
TEST(lookup_size_test, without_room_for_a_table_the_entries_give_the_same_answers)
{
#ifdef ENVFILL_TEST_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs address space of its own";
#endif
    std::vector<string> entries = numbered_environment(20000);
    entries.insert(entries.begin(), {"VAR_7=shadowed", "EMPTY=", "A=B=x", "=y"});
    std::vector<const char *> pointers;
    pointers.reserve(entries.size() + 1);
    for (const string &entry : entries)
        pointers.push_back(entry.c_str());
    pointers.push_back(nullptr);
    EXPECT_EXIT(look_up_without_room_for_a_table(pointers.data()), ::testing::ExitedWithCode(0), "");
}

TEST(lookup_size_test, placeholders_expand_in_a_huge_environment)
{
    std::vector<string> entries = numbered_environment(40000);
    entries.emplace_back("SHORT=ab");
    test_environment environment(entries);
    string_sink output;
    scan_state state;
    string text = "x{%SHORT%}y{%VAR_7%} and enough text after it\n";
    expand_chunks(state, environment.context, text.data(), text.size(), output.sink);
    EXPECT_EQ(output.take(), "xabyvalue 7 and enough text after it\n");
}

// Each environment answers from its own entries, with no state shared.
TEST(lookup_size_test, environments_alive_together_answer_each_from_its_own)
{
    test_environment first({"A=one"});
    test_environment second({"A=two"});
    test_environment huge(numbered_environment(3000));
    EXPECT_STREQ(resolve_placeholder(first.context.lookup, "A", 1).text, "one");
    EXPECT_STREQ(resolve_placeholder(second.context.lookup, "A", 1).text, "two");
    EXPECT_STREQ(resolve_placeholder(huge.context.lookup, "A", 1).text, "[%A%]");
    EXPECT_STREQ(resolve_placeholder(first.context.lookup, "A", 1).text, "one");
}

} // namespace
