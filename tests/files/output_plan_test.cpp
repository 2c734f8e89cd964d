// Where a run's text goes, for every way the template, the named output and
// standard output can relate: each row is what the run found, and the plan
// it must make from that.
#include <gtest/gtest.h>

#include "files/output_plan.hpp"

namespace {

// The first number is the device and the second the file number, and a file is known by both
// together. OTHER_FILE lies on the template's device, so only 20 against 10 tells the two apart.
constexpr file_identity TEMPLATE{1, 10, file_kind::Regular};
constexpr file_identity OTHER_FILE{1, 20, file_kind::Regular};
// The same file number on another device is another file.
constexpr file_identity TEMPLATE_NUMBER_ELSEWHERE{2, 10, file_kind::Regular};
// The kind matters as much as the numbers: a device under both names is expected to be streamed
// to, where a regular file under both names is patched in place. Compare the rows "one device" and
// "the template itself".
constexpr file_identity NULL_DEVICE{5, 3, file_kind::CharacterDevice};
constexpr file_identity TERMINAL{5, 34816, file_kind::CharacterDevice};
constexpr file_identity NAMED_FIFO{1, 30, file_kind::Fifo};
constexpr file_identity DIRECTORY{1, 40, file_kind::Directory};
constexpr file_identity SOCKET{1, 50, file_kind::Other};
// PIPE has a device number that no other identity here uses, so standard output matches a named
// output just in the row that gives PIPE for both.
constexpr file_identity PIPE{9, 99, file_kind::Fifo};
// One value serves for a missing template, a missing output, an output that was not named and a
// closed standard output. Two of these must not count as one file: "template and output both
// missing" expects a plain stream to a file, not a patch in place.
constexpr file_identity NOTHING{0, 0, file_kind::Missing};

// Rows fill this struct by position, so a new field belongs at the end with a default. Put
// anywhere earlier, it would shift the values of the rows already there, and two neighbouring
// bools would swap meaning without a compile error.
struct plan_case {
    const char *name;
    bool output_named;
    bool strict;
    file_identity template_file;
    file_identity output_file;
    file_identity standard_output;
    output_plan expected;
    // What else the run found; all well by default.
    bool output_resolved = true;
    // Set in the rows where the output belongs to someone else in a shared sticky directory. The
    // refusal is expected with and without strict, and also when the directory is not writable as
    // well.
    bool foreign_in_shared_sticky = false;
    // False when the resolutions of the two names contradict each other. The trail tests further
    // down show what counts as a contradiction.
    bool names_agree = true;
    // Changes the expected plan in one combination: strict, with an existing regular output that
    // is not the template. That row goes from REPLACE to COPY_IN, while the other rows with false
    // keep the plan they have in a writable directory.
    bool output_directory_writable = true;
};

// A refusal has no line end to place, so the reason is the one thing that varies. Being constexpr
// lets the named refusals below be constants too.
constexpr output_plan refused(refusal reason)
{
    return {output_kind::Refuse, reason, final_line_end::None};
}
// No line end here, because standard output carries the text itself and an added one would become
// part of it.
constexpr output_plan STREAM_OUT{output_kind::StreamToStandardOutput, refusal::None, final_line_end::None};
// With the text in a file of its own, the line end goes to standard output, apart from the text.
constexpr output_plan STREAM_FILE{output_kind::StreamToFile, refusal::None, final_line_end::ToStandardOutput};
// Named output and standard output are one file here, so the line end has to go the same way as
// the text, through the output.
constexpr output_plan STREAM_FILE_THAT_IS_STANDARD_OUTPUT{output_kind::StreamToFile, refusal::None,
                                                          final_line_end::ThroughOutput};
constexpr output_plan IN_PLACE{output_kind::PatchInPlace, refusal::None, final_line_end::ToStandardOutput};
constexpr output_plan REPLACE{output_kind::ReplaceAtEnd, refusal::None, final_line_end::ToStandardOutput};
constexpr output_plan CREATE{output_kind::CreateAtEnd, refusal::None, final_line_end::ToStandardOutput};
// HOLD and the constant after it share a kind and differ in the line end: a run without a named
// output gets none, while a run that named the file standard output goes to still gets one there.
constexpr output_plan HOLD{output_kind::HoldForStandardOutput, refusal::None, final_line_end::None};
constexpr output_plan HOLD_NAMED_STANDARD_OUTPUT{output_kind::HoldForStandardOutput, refusal::None,
                                                 final_line_end::ToStandardOutput};
constexpr output_plan COPY_IN{output_kind::CopyInAtEnd, refusal::None, final_line_end::ToStandardOutput};
constexpr output_plan NOT_RESOLVED = refused(refusal::OutputNotResolved);
constexpr output_plan OF_ANOTHER_USER = refused(refusal::OutputOfAnotherUser);
constexpr output_plan NAME_CHANGED = refused(refusal::OutputNameChanged);
constexpr output_plan IS_DIRECTORY = refused(refusal::OutputIsDirectory);
constexpr output_plan NOT_WRITABLE_KIND = refused(refusal::OutputNotWritableKind);
constexpr output_plan TEMPLATE_FIFO = refused(refusal::OutputIsTemplateFifo);
constexpr output_plan STANDARD_OUTPUT_IS_TEMPLATE = refused(refusal::StandardOutputIsTemplate);

// Columns are name, output named, strict, template, output, standard output and plan, then the
// optional findings in the order of the struct. A tail of "true, false, false" therefore means
// resolved, not foreign, names disagree; "true, false, true, false" means that just the directory
// is not writable. Both tests that follow walk the whole table, so a new row is checked loud and
// quiet.
const plan_case plan_cases[] = {
    // One argument.
    {"template to a pipe", false, false, TEMPLATE, NOTHING, PIPE, STREAM_OUT},
    {"strict template to a pipe", false, true, TEMPLATE, NOTHING, PIPE, HOLD},
    {"strict template to a file", false, true, TEMPLATE, NOTHING, OTHER_FILE, HOLD},
    {"strict, standard output closed", false, true, TEMPLATE, NOTHING, NOTHING, refused(refusal::StandardOutputClosed)},
    {"strict, standard output is the template", false, true, TEMPLATE, NOTHING, TEMPLATE, STANDARD_OUTPUT_IS_TEMPLATE},
    {"standard output closed", false, false, TEMPLATE, NOTHING, NOTHING, refused(refusal::StandardOutputClosed)},
    {"standard output is the template", false, false, TEMPLATE, NOTHING, TEMPLATE, STANDARD_OUTPUT_IS_TEMPLATE},
    {"standard output is a device the template also is", false, false, NULL_DEVICE, NOTHING, NULL_DEVICE, STREAM_OUT},
    {"template missing, to standard output", false, false, NOTHING, NOTHING, PIPE, STREAM_OUT},

    // Two names for two files.
    {"another file", true, false, TEMPLATE, OTHER_FILE, PIPE, STREAM_FILE},
    {"a file of the same number on another device", true, false, TEMPLATE, TEMPLATE_NUMBER_ELSEWHERE, PIPE,
     STREAM_FILE},
    {"a missing output", true, false, TEMPLATE, NOTHING, PIPE, STREAM_FILE},
    {"a device", true, false, TEMPLATE, NULL_DEVICE, PIPE, STREAM_FILE},
    {"a FIFO", true, false, TEMPLATE, NAMED_FIFO, PIPE, STREAM_FILE},
    {"a directory", true, false, TEMPLATE, DIRECTORY, PIPE, IS_DIRECTORY},
    {"a socket", true, false, TEMPLATE, SOCKET, PIPE, NOT_WRITABLE_KIND},
    {"a strict run's existing output", true, true, TEMPLATE, OTHER_FILE, PIPE, REPLACE},
    {"a strict run's missing output", true, true, TEMPLATE, NOTHING, PIPE, CREATE},
    {"a strict run's device", true, true, TEMPLATE, NULL_DEVICE, PIPE, STREAM_FILE},
    {"a strict run's FIFO", true, true, TEMPLATE, NAMED_FIFO, PIPE, STREAM_FILE},
    {"a strict run's directory", true, true, TEMPLATE, DIRECTORY, PIPE, IS_DIRECTORY},
    // A template that could not be resolved is no file: the output is
    // opened as planned, then the template fails to open.
    {"template missing", true, false, NOTHING, OTHER_FILE, PIPE, STREAM_FILE},
    {"template and output both missing", true, false, NOTHING, NOTHING, PIPE, STREAM_FILE},
    {"strict, template and output both missing", true, true, NOTHING, NOTHING, PIPE, CREATE},

    // Two names for one file.
    {"the template itself", true, false, TEMPLATE, TEMPLATE, PIPE, IN_PLACE},
    {"strict, the template itself", true, true, TEMPLATE, TEMPLATE, PIPE, IN_PLACE},
    {"one device", true, false, NULL_DEVICE, NULL_DEVICE, PIPE, STREAM_FILE},
    {"one FIFO", true, false, NAMED_FIFO, NAMED_FIFO, PIPE, TEMPLATE_FIFO},
    {"strict, one FIFO", true, true, NAMED_FIFO, NAMED_FIFO, PIPE, TEMPLATE_FIFO},

    // Standard output and a named output.
    {"the output is where standard output goes", true, false, TEMPLATE, OTHER_FILE, OTHER_FILE,
     STREAM_FILE_THAT_IS_STANDARD_OUTPUT},
    {"strict, the output is where standard output goes", true, true, TEMPLATE, OTHER_FILE, OTHER_FILE,
     HOLD_NAMED_STANDARD_OUTPUT},
    {"/dev/stdout on a terminal", true, false, TEMPLATE, TERMINAL, TERMINAL, STREAM_FILE_THAT_IS_STANDARD_OUTPUT},
    {"/dev/stdout on a pipe, strict", true, true, TEMPLATE, PIPE, PIPE, HOLD_NAMED_STANDARD_OUTPUT},
    {"/dev/stdout on a socket", true, false, TEMPLATE, SOCKET, SOCKET, STREAM_FILE_THAT_IS_STANDARD_OUTPUT},
    {"standard output is the template, another output", true, false, TEMPLATE, OTHER_FILE, TEMPLATE,
     STANDARD_OUTPUT_IS_TEMPLATE},
    {"standard output is the template, a missing output", true, true, TEMPLATE, NOTHING, TEMPLATE,
     STANDARD_OUTPUT_IS_TEMPLATE},
    {"standard output is the template, patched in place", true, false, TEMPLATE, TEMPLATE, TEMPLATE,
     STANDARD_OUTPUT_IS_TEMPLATE},
    {"standard output closed, another output", true, false, TEMPLATE, OTHER_FILE, NOTHING, STREAM_FILE},
    {"standard output closed, strict", true, true, TEMPLATE, NOTHING, NOTHING, CREATE},

    // What the resolution found wrong with the output's name.
    {"the name leads nowhere", true, false, TEMPLATE, NOTHING, PIPE, NOT_RESOLVED, false},
    {"someone else's file in a shared sticky directory", true, false, TEMPLATE, OTHER_FILE, PIPE, OF_ANOTHER_USER, true,
     true},
    {"strict, someone else's file in a shared sticky directory", true, true, TEMPLATE, OTHER_FILE, PIPE,
     OF_ANOTHER_USER, true, true},
    {"the names changed between the resolutions", true, false, TEMPLATE, OTHER_FILE, PIPE, NAME_CHANGED, true, false,
     false},
    {"refused output goes before standard output being the template", true, false, TEMPLATE, DIRECTORY, TEMPLATE,
     IS_DIRECTORY},

    // A directory that the user may not add files to: only a strict run's
    // existing output is written over at the end; the rest is as anywhere,
    // and fails where a file would have to be made there.
    {"strict, existing output, directory not writable", true, true, TEMPLATE, OTHER_FILE, PIPE, COPY_IN, true, false,
     true, false},
    {"strict, missing output, directory not writable", true, true, TEMPLATE, NOTHING, PIPE, CREATE, true, false, true,
     false},
    {"strict, the template itself, directory not writable", true, true, TEMPLATE, TEMPLATE, PIPE, IN_PLACE, true, false,
     true, false},
    {"strict, a device, directory not writable", true, true, TEMPLATE, NULL_DEVICE, PIPE, STREAM_FILE, true, false,
     true, false},
    {"existing output, directory not writable", true, false, TEMPLATE, OTHER_FILE, PIPE, STREAM_FILE, true, false, true,
     false},
    {"strict, someone else's file, directory not writable", true, true, TEMPLATE, OTHER_FILE, PIPE, OF_ANOTHER_USER,
     true, true, true, false},
};

// Quiet is a parameter and not a column, so that one table serves the loud and the quiet test. A
// new field in run_facts has to be copied here, or it stays at its initial value for every row.
run_facts facts_of(const plan_case &row, bool quiet)
{
    run_facts facts{};
    facts.output_named = row.output_named;
    facts.strict = row.strict;
    facts.quiet = quiet;
    facts.template_file = row.template_file;
    facts.output_resolved = row.output_resolved;
    facts.output_file = row.output_file;
    facts.output_foreign_in_shared_sticky = row.foreign_in_shared_sticky;
    facts.names_agree = row.names_agree;
    facts.output_directory_writable = row.output_directory_writable;
    facts.standard_output = row.standard_output;
    return facts;
}

// The three parts of a plan are compared one by one and without stopping, so a wrong row shows
// which part differs and the later rows still run. The casts make a failure print plain numbers.
TEST(OutputPlan, FollowsFromWhatTheRunFound)
{
    for (const plan_case &row : plan_cases) {
        // Adds the row's name to a failure message, which would otherwise point at the same line
        // for every row.
        SCOPED_TRACE(row.name);
        output_plan plan = plan_output(facts_of(row, false));
        EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(row.expected.kind));
        EXPECT_EQ(static_cast<int>(plan.refused), static_cast<int>(row.expected.refused));
        EXPECT_EQ(static_cast<int>(plan.line_end), static_cast<int>(row.expected.line_end));
    }
}

// Keeps the kind and the refusal and drops the line end. IN_PLACE, for example, becomes a patch in
// place with None instead of ToStandardOutput, while a refused plan comes out unchanged.
constexpr output_plan quietly(output_plan plan)
{
    return {plan.kind, plan.refused, final_line_end::None};
}

// A quiet run makes the plan it would have made, with no line end after a
// named output, wherever that would have gone.
TEST(OutputPlan, QuietRunsHaveNoLineEnd)
{
    for (const plan_case &row : plan_cases) {
        SCOPED_TRACE(row.name);
        output_plan plan = plan_output(facts_of(row, true));
        EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(row.expected.kind));
        EXPECT_EQ(static_cast<int>(plan.refused), static_cast<int>(row.expected.refused));
        // The row's own line end is not consulted: "another file" expects ToStandardOutput in the
        // loud test and None here.
        EXPECT_EQ(static_cast<int>(plan.line_end), static_cast<int>(final_line_end::None));
    }
}

// A streamed output found, once open, to be the template's file after all:
// what the run would have planned had it found one file under both names.
struct same_file_case {
    const char *name;
    file_identity standard_output;
    // The identity of the open file, handed to plan_for_same_file_found beside the facts and not
    // as one of them.
    file_identity found;
    output_plan expected;
    bool strict;
    bool quiet;
};

// Just a regular file that standard output does not also write can still be patched in place. With
// TEMPLATE as standard output too, the expected reason is NAME_CHANGED and not
// STANDARD_OUTPUT_IS_TEMPLATE, because the names were two files when they were resolved.
const same_file_case same_file_cases[] = {
    {"a regular file", PIPE, TEMPLATE, IN_PLACE, false, false},
    {"a regular file, strict", PIPE, TEMPLATE, IN_PLACE, true, false},
    {"a regular file, quiet", PIPE, TEMPLATE, quietly(IN_PLACE), false, true},
    {"a regular file that standard output also writes", TEMPLATE, TEMPLATE, NAME_CHANGED, false, false},
    {"a FIFO", PIPE, NAMED_FIFO, NAME_CHANGED, false, false},
    {"a device", PIPE, NULL_DEVICE, NAME_CHANGED, false, false},
};

TEST(OutputPlan, SameFileFoundAfterOpeningIsPatchedInPlaceOrRefused)
{
    for (const same_file_case &row : same_file_cases) {
        SCOPED_TRACE(row.name);
        run_facts facts{};
        facts.output_named = true;
        facts.strict = row.strict;
        facts.quiet = row.quiet;
        facts.output_resolved = true;
        facts.names_agree = true;
        facts.output_directory_writable = true;
        // As resolved: two files.
        facts.template_file = OTHER_FILE;
        // The output did not exist when the names were resolved, and the template was OTHER_FILE.
        // What was found is in neither of these facts, so the in-place plan has to follow from the
        // identity passed as the second argument.
        facts.output_file = NOTHING;
        facts.standard_output = row.standard_output;
        output_plan plan = plan_for_same_file_found(facts, row.found);
        EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(row.expected.kind));
        EXPECT_EQ(static_cast<int>(plan.refused), static_cast<int>(row.expected.refused));
        EXPECT_EQ(static_cast<int>(plan.line_end), static_cast<int>(row.expected.line_end));
    }
}

// Builds an entry whose directory is on device 1. A file of 0 stands for an empty place and clears
// the file's device as well: entry(2, 7, 10) gives {1, 2, 7, 1, 10} and entry(2, 7, 0) gives {1,
// 2, 7, 0, 0}. Names are plain numbers here, so 7 and 8 are two names.
trail_entry entry(unsigned long long holder, unsigned long long name, unsigned long long file)
{
    return {1, holder, name, file == 0 ? 0ULL : 1ULL, file};
}

// Each list's backing array lives as long as the table, because the lists are initialized directly
// from braces inside it. Assigning a braced list to one of them later would leave it pointing at a
// dead array.
struct trail_case {
    const char *name;
    std::initializer_list<trail_entry> first;
    std::initializer_list<trail_entry> second;
    bool agree;
};

// Trails disagree when both hold the same directory and name but not the same file. In the link
// row both pass (1, 5) with file 2, then (2, 7) holds 30 in one and 10 in the other, which is
// enough although the trails differ in length. Entries met by one trail alone decide nothing.
const trail_case trail_cases[] = {
    {"the same entry holding the same file", {entry(2, 7, 10)}, {entry(2, 7, 10)}, true},
    {"the same entry holding another file", {entry(2, 7, 10)}, {entry(2, 7, 20)}, false},
    {"an entry that held nothing, then a file", {entry(2, 7, 0)}, {entry(2, 7, 10)}, false},
    {"an entry missing both times", {entry(2, 7, 0)}, {entry(2, 7, 0)}, true},
    {"the same name in two directories", {entry(2, 7, 10)}, {entry(3, 7, 20)}, true},
    {"two names in one directory", {entry(2, 7, 10)}, {entry(2, 8, 20)}, true},
    // A link met by one name, and the file in its place met by the other.
    {"a link in one, a file in the other, after shared directories",
     {entry(1, 5, 2), entry(2, 7, 30), entry(4, 9, 40)},
     {entry(1, 5, 2), entry(2, 7, 10)},
     false},
    {"no entries", {}, {entry(2, 7, 10)}, true},
};

TEST(OutputPlan, TrailsAgreeUnlessAnEntryChanged)
{
    for (const trail_case &row : trail_cases) {
        SCOPED_TRACE(row.name);
        static name_trail first;
        static name_trail second;
        // The static trails keep the previous row's entries, so the count must go back to 0 before
        // filling. Entries beyond the count are leftovers and mean nothing.
        first.count = 0;
        for (const trail_entry &met : row.first)
            first.entries[first.count++] = met;
        second.count = 0;
        for (const trail_entry &met : row.second)
            second.entries[second.count++] = met;
        EXPECT_EQ(trails_agree(first, second), row.agree);
        // The order of the two resolutions does not matter.
        const name_trail &earlier = second;
        // These are just new names for the same two trails, so the second call passes them in
        // reverse order.
        const name_trail &later = first;
        EXPECT_EQ(trails_agree(earlier, later), row.agree);
    }
}

} // namespace
