// The chunk loop: block reads carved into chunks, whatever the reads'
// sizes, and failures on either side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <memory>

#include "expand/checks.hpp"
#include "expand/expand.hpp"
#include "expand/missing_record.hpp"
#include "front/pump.hpp"
#include "tests/support.hpp"

namespace {

using std::string;

// Runs pump_template from an in-memory reader into an in-memory sink and compares the end it
// reports and the text it wrote. The reader serves a text in chosen read sizes, the pump cuts its
// block into chunks for an expansion function, and the scan state lives for one whole run. The
// plain run made by the helper also serves as the reference output for the strict runs. The last
// tests watch when output is handed on and how a failing side ends the loop.
struct pump_run {
    pump_end end;
    string output;
    std::size_t reads;
};

// Builds the environment, reader, sink and scan state anew for each call, so no run can affect the
// next. The variable L holds 40 digits, which lets a short placeholder grow well beyond its own
// length.
pump_run pump(const string &text, std::vector<std::size_t> read_sizes, std::size_t block_size)
{
    test_environment environment({"A=alpha", "L="
                                             "0123456789012345678901234567890123456789"});
    string_sink output(4096);
    string_reader reader(text, std::move(read_sizes));
    template_reader source = reader.reader();
    std::vector<char> block(block_size);
    scan_state state;
    pump_end end =
        pump_template(state, expand_chunks, environment.context, source, output.sink, block.data(), block.size());
    return {end, output.written, reader.reads};
}

struct carving_case {
    const char *name;
    string text;
    string expected;
};

// A chunk ends after a line end or after 2047 characters. With 2046 letters before "{%A%}", the
// "{" is character 2047 and the "%" starts the next chunk, so the opener is not recognised and the
// text stays. With 2043 letters the cut falls before the closing "}", and nothing appears for that
// placeholder. In the NUL row, "ef", the NUL and 2044 of the 3000 "g" fill one chunk; all after
// the NUL is dropped, leaving 956 "g" from the next.
const carving_case CARVING_CASES[] = {
    {"short_lines", repeat_text("x={%A%}\n", 500), repeat_text("x=alpha\n", 500)},
    {"opener_split_at_2047", string(2046, 'a') + "{%A%}\n{%A%}", string(2046, 'a') + "{%A%}\nalpha"},
    {"closer_split_at_2047", string(2043, 'a') + "{%A%}\n{%A%}", string(2043, 'a') + "\nalpha"},
    // The second and third chunks of a long line are cut at 4094 and 6141.
    {"opener_split_in_third_chunk_of_a_line", string(6140, 'b') + "{%A%}{%A%}\n", string(6140, 'b') + "{%A%}alpha\n"},
    {"boundaries_restart_after_each_line_end", string(3000, 'c') + "\n" + string(2046, 'd') + "{%A%}\n",
     string(3000, 'c') + "\n" + string(2046, 'd') + "{%A%}\n"},
    {"line_of_exactly_2047_characters", string(2047, 'e') + "\n{%A%}\n", string(2047, 'e') + "\nalpha\n"},
    {"nul_drops_rest_of_its_chunk_only", string("ab\0cd\nef\0", 9) + string(3000, 'g') + "\n{%A%}",
     "abef" + string(956, 'g') + "\nalpha"},
    {"placeholder_spanning_many_lines", "{%A\n\n\n\n%}\n{%A%}", "[%A\n\n\n\n%]\nalpha"},
    {"expansion_far_longer_than_the_block", repeat_text(repeat_text("{%L%}", 400) + "\n", 5),
     repeat_text(repeat_text("0123456789012345678901234567890123456789", 400) + "\n", 5)},
    // Each 2047-character piece is one chunk of the line.
    {"long_line_without_line_end", repeat_text(repeat_text("{%A%}", 409) + "xy", 10),
     repeat_text(repeat_text("alpha", 409) + "xy", 10)},
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside carving_case.
// Failures then show the row's name, not its long texts.
void PrintTo(const carving_case &row, std::ostream *stream)
{
    *stream << row.name;
}

class carving_test : public ::testing::TestWithParam<carving_case> {};

// Every block size and read size gives the same output.
TEST_P(carving_test, output_does_not_depend_on_block_or_read_size)
{
    const carving_case &row = GetParam();
    for (std::size_t block_size :
         {std::size_t{LINE_BUF_SIZE}, std::size_t{LINE_BUF_SIZE + 1}, std::size_t{5000}, std::size_t{1} << 16}) {
        // The sizes put read ends inside, exactly at and just past a chunk boundary; the last
        // exceeds every block size tried, so there the block sets the limit.
        for (std::vector<std::size_t> sizes :
             std::vector<std::vector<std::size_t>>{{1}, {2047}, {2048}, {4095}, {3, 2045, 1, 7000}, {1u << 20}}) {
            pump_run run = pump(row.text, sizes, block_size);
            ASSERT_EQ(run.end, pump_end::Finished);
            ASSERT_EQ(run.output, row.expected) << "block " << block_size << ", first read " << sizes[0];
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(chunks, carving_test, ::testing::ValuesIn(CARVING_CASES),
                         [](const auto &info) { return string(info.param.name); });

// A strict run over a template that can be read again reads it a second
// time only when the first reading flagged something, and then fails if
// the template changed; its output is the first reading's either way.
struct second_reading_case {
    const char *name;
    string text;
    // How often the template was read, and the entries its record lists.
    std::size_t readings;
    // Also checked when the run fails: a name listed by the first reading stays listed although
    // the template changed.
    std::size_t listed;
    pump_end end;
    // Noticed before anything is read again, so readings stays 1; a change during the second
    // reading leaves it at 2.
    bool changed_before_again;
    bool changed_while_read_again;
};

// The two cut rows differ in what follows the cut. In both, 2046 letters and "{" fill the first
// chunk, which is flagged because a "%" might come next. Reading again finds "x" in one, so
// nothing is listed, and "%" in the other, so the split opener is listed once.
const second_reading_case SECOND_READING_CASES[] = {
    {"every_name_set", repeat_text("x={%A%}\n", 300), 1, 0, pump_end::Finished, false, false},
    {"nothing_flagged_and_changed_is_not_looked_at", "x={%A%}\n", 1, 0, pump_end::Finished, true, true},
    {"missing_name", "x={%A%}\ny={%NOT_SET%}\n", 2, 1, pump_end::Finished, false, false},
    {"name_open_at_end", "x={%A", 2, 1, pump_end::Finished, false, false},
    {"nul_byte", string("a\0b\n", 4), 2, 1, pump_end::Finished, false, false},
    // Flagged by its last byte, a cut that hid nothing leaves nothing.
    {"cut_after_a_brace_that_opens_nothing", string(2046, 'a') + "{x}\n", 2, 0, pump_end::Finished, false, false},
    {"cut_through_an_opener", string(2046, 'a') + "{%A%}\n", 2, 1, pump_end::Finished, false, false},
    {"changed_before_the_second_reading", "{%NOT_SET%}\n", 1, 1, pump_end::TemplateChanged, true, false},
    {"changed_during_the_second_reading", "{%NOT_SET%}\n", 2, 1, pump_end::TemplateChanged, false, true},
};

class second_reading_test : public ::testing::TestWithParam<second_reading_case> {};

TEST_P(second_reading_test, reads_again_only_when_flagged)
{
    const second_reading_case &row = GetParam();
    test_environment environment({"A=alpha"});
    // One record serves all rows, so it must be cleared before each run or the entries of an
    // earlier row would be counted.
    static const std::unique_ptr<missing_record> record(new missing_record);
    clear_missing(*record);
    lookup_checks checks{nullptr, record.get()};
    // The context keeps a pointer to a local, so checks has to outlive the pump call.
    environment.context.checks = &checks;
    string_sink output(4096);
    string_reader reader(row.text, {});
    reader.changed_before_again = row.changed_before_again;
    reader.changed_while_read_again = row.changed_while_read_again;
    template_reader source = reader.reader(true);
    char block[LINE_BUF_SIZE * 4];
    scan_state state;
    // The record passed here is the one the checks point to, so both readings work on the same
    // list.
    EXPECT_EQ(pump_template(state, expand_chunks_checked, environment.context, source, output.sink, block, sizeof block,
                            false, record.get()),
              row.end);
    EXPECT_EQ(reader.readings, row.readings);
    EXPECT_EQ(record->listed_count, row.listed);
    // The reference is a plain, unchecked run over the same text, so this holds for the
    // TemplateChanged rows too: their output is complete despite the failure.
    EXPECT_EQ(output.written, pump(row.text, {}, sizeof block).output);
}

INSTANTIATE_TEST_SUITE_P(Readings, second_reading_test, ::testing::ValuesIn(SECOND_READING_CASES),
                         [](const ::testing::TestParamInfo<second_reading_case> &info) { return info.param.name; });

TEST(pump_streaming_test, each_read_line_is_handed_on_before_the_next_read)
{
    test_environment environment({"A=alpha"});
    string_sink output(4096);
    string text = "one {%A%}\ntwo\nthree {%A%}\n";
    // The read sizes match the lines exactly: "one {%A%}" with its line end is 10 bytes, "two" 4
    // and "three {%A%}" 12.
    string_reader reader(text, {10, 4, 12});
    reader.watched = &output.written;
    template_reader source = reader.reader();
    char block[LINE_BUF_SIZE * 4];
    scan_state state;
    ASSERT_EQ(pump_template(state, expand_chunks, environment.context, source, output.sink, block, sizeof block),
              pump_end::Finished);
    // The output's size as seen at each read: 0, 10, 14 and 26. The fourth read is the one that
    // finds the end of the text. Output held back until the sink's 4096 bytes were full would show
    // as zeros.
    std::vector<std::size_t> expected = {0, string("one alpha\n").size(), string("one alpha\ntwo\n").size(),
                                         string("one alpha\ntwo\nthree alpha\n").size()};
    EXPECT_EQ(reader.watched_sizes, expected);
}

TEST(pump_failure_test, read_error_ends_with_read_failed)
{
    test_environment environment({});
    string_sink output(4096);
    string text = repeat_text("line\n", 1000);
    string_reader reader(text, {100});
    // An error and the end of the text both stop the loop; only the end may give Finished.
    reader.fail_at_read = 3;
    template_reader source = reader.reader();
    char block[LINE_BUF_SIZE * 2];
    scan_state state;
    EXPECT_EQ(pump_template(state, expand_chunks, environment.context, source, output.sink, block, sizeof block),
              pump_end::ReadFailed);
}

TEST(pump_failure_test, write_failure_stops_reading)
{
    test_environment environment({});
    string_sink output(4096);
    output.fail_at_hand_on = 0;
    // 1,300,000 bytes, far more than two reads can bring into this block, so the limit on reads
    // below shows that the pump stops instead of draining its input.
    string text = repeat_text("line of text\n", 100000);
    string_reader reader(text, {10000});
    template_reader source = reader.reader();
    char block[LINE_BUF_SIZE * 8];
    scan_state state;
    EXPECT_EQ(pump_template(state, expand_chunks, environment.context, source, output.sink, block, sizeof block),
              pump_end::WriteFailed);
    EXPECT_LE(reader.reads, 2u);
}

} // namespace
