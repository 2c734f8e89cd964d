// The allow-list, the record of missing placeholders and their message
// lines, each on its own; then the lookup with them in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "expand/allow_list.hpp"
#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "expand/missing_record.hpp"
#include "front/missing_report.hpp"
#include "tests/support.hpp"

namespace {

using std::string;

// ---- The allow-list ----

struct allow_case {
    const char *name;
    // No value stands for a list that was never set and is passed as a null pointer. That allows
    // every name, whereas an empty string allows none.
    std::optional<string> list;
    std::vector<string> allowed;
    std::vector<string> refused;
};

class AllowMatching : public testing::TestWithParam<allow_case> {};

TEST_P(AllowMatching, AllowsExactlyTheNamesAndPrefixesListed)
{
    const allow_case &row = GetParam();
    allow_list list{};
    allow_parse parsed = parse_allow_list(row.list ? row.list->c_str() : nullptr, list);
    // With a fault the list allows nothing, so the checks below would only repeat the same
    // failure; the row stops here.
    ASSERT_EQ(parsed.fault, allow_fault::None);
    for (const string &name : row.allowed)
        EXPECT_TRUE(name_allowed(list, name.data(), name.size())) << "'" << name << "'";
    for (const string &name : row.refused)
        EXPECT_FALSE(name_allowed(list, name.data(), name.size())) << "'" << name << "'";
}

// Names are handed over as the scanner holds them, with no NUL after their
// length: "DB_HOSTX" cut to seven bytes must match "DB_HOST".
TEST(AllowMatchingCut, ComparesOnlyTheBytesOfTheName)
{
    allow_list list{};
    parse_allow_list("DB_HOST", list);
    EXPECT_TRUE(name_allowed(list, "DB_HOSTX", 7));
    // One byte more makes DB_HOSTX and one byte less makes DB_HOS. Both are refused, so an entry
    // without a star must match over its whole length.
    EXPECT_FALSE(name_allowed(list, "DB_HOSTX", 8));
    EXPECT_FALSE(name_allowed(list, "DB_HOSTX", 6));
}

// Commas, spaces, tabs and line ends separate entries, and empty entries between them are skipped.
// A star at the end makes a prefix, which also allows the bare prefix: "APP_*" allows "APP_" but
// not "APP". With braces the star stands after them, as in "${DB_}*".
const allow_case ALLOW_CASES[] = {
    {"not_set_allows_everything", std::nullopt, {"ANY", "", "A=B", "x"}, {}},
    {"empty_allows_nothing", "", {}, {"A", "", "APP_X"}},
    {"separators_only_allow_nothing", " ,\t,\n ", {}, {"A", ""}},
    {"exact_names", "DB_HOST,DB_PORT", {"DB_HOST", "DB_PORT"}, {"DB_HOS", "DB_HOST2", "db_host", "DB", ""}},
    {"prefix", "APP_*", {"APP_", "APP_X", "APP_LONG_NAME"}, {"APP", "app_x", "XAPP_X", ""}},
    // Alike in length, first and last byte: only the middle tells them apart.
    {"names_alike_in_length_and_ends",
     "A1B,A2B,A3B,A5B,A11B",
     {"A1B", "A3B", "A5B", "A11B"},
     {"A4B", "AB", "A1BB", "A12B"}},
    {"star_alone_allows_every_name", "*", {"A", "", "ANY_NAME"}, {}},
    {"mixed_separators_and_empty_entries", ",, APP_* \t DB_HOST,\n\rX ,", {"APP_1", "DB_HOST", "X"}, {"DB_PORT", "Y"}},
    {"entry_of_127_characters",
     "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"
     "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
     {string(127, 'N')},
     {string(126, 'N')}},
    // Lists written for envsubst: "$NAME" and "${NAME}" stand for NAME.
    {"envsubst_list_of_both_forms",
     "$IMAGE_TAG ${REPLICAS},$a_1",
     {"IMAGE_TAG", "REPLICAS", "a_1"},
     {"$IMAGE_TAG", "${REPLICAS}", "REPLICAS}", "IMAGE_TA", "IMAGE_TAGS", ""}},
    {"envsubst_forms_as_prefixes", "$APP_* ${DB_}*", {"APP_", "APP_X", "DB_HOST"}, {"APP", "$APP_X", "DB"}},
    {"dollar_only_at_the_start_is_a_form", "A$B", {"A$B"}, {"B", "A"}},
    {"braced_name_of_127_characters", "${" + string(127, 'N') + "}", {string(127, 'N')}, {string(126, 'N')}},
};

// The generator turns each row's name into part of a test name, which may hold only letters,
// digits and underscores and must not occur twice.
INSTANTIATE_TEST_SUITE_P(Lists, AllowMatching, testing::ValuesIn(ALLOW_CASES),
                         [](const testing::TestParamInfo<allow_case> &info) { return string(info.param.name); });

struct allow_fault_case {
    const char *name;
    string list;
    allow_fault fault;
    // The entry reported.
    string entry;
};

class AllowFaults : public testing::TestWithParam<allow_fault_case> {};

// Several rows put good entries before the faulty one. "OK" in "OK A*B" must be refused too, so
// that a list with a fault is dropped as a whole and not used up to the fault.
TEST_P(AllowFaults, FirstFaultyEntryIsReportedAndNothingIsAllowed)
{
    const allow_fault_case &row = GetParam();
    allow_list list{};
    allow_parse parsed = parse_allow_list(row.list.c_str(), list);
    EXPECT_EQ(parsed.fault, row.fault);
    // The entry is given as a pointer and a length, since it may stand in the middle of the list
    // with more text after it.
    EXPECT_EQ(string(parsed.entry, parsed.entry_length), row.entry);
    EXPECT_FALSE(name_allowed(list, "A", 1));
    EXPECT_FALSE(name_allowed(list, "OK", 2));
}

// Where an entry has more than one oddity, the row fixes which fault wins: "A=*" is told for its
// equals sign although its star is well placed, "$*" for the dollar without a name, and "${APP_*}"
// for the star rather than for what the braces hold.
const allow_fault_case ALLOW_FAULT_CASES[] = {
    {"star_in_the_middle", "OK A*B", allow_fault::MisplacedStar, "A*B"},
    {"star_at_the_start", "*A", allow_fault::MisplacedStar, "*A"},
    {"two_stars", "A**", allow_fault::MisplacedStar, "A**"},
    {"equals_sign", "OK,A=1", allow_fault::EqualsSign, "A=1"},
    {"equals_sign_in_a_prefix", "A=*", allow_fault::EqualsSign, "A=*"},
    {"first_of_two_faults", "A*B C=D", allow_fault::MisplacedStar, "A*B"},
    {"name_of_128_characters", string(128, 'N'), allow_fault::TooLong, string(128, 'N')},
    {"prefix_of_128_characters", string(128, 'N') + "*", allow_fault::TooLong, string(128, 'N') + "*"},
    {"one_entry_too_many",
     [] {
         // The loop includes ALLOW_ENTRIES_MAX itself, so the list holds one entry more than fits.
         // Counting from V0, the entry that no longer fits is the one numbered ALLOW_ENTRIES_MAX,
         // and that is the one reported.
         string list;
         for (std::size_t i = 0; i <= ALLOW_ENTRIES_MAX; ++i)
             list += "V" + std::to_string(i) + ",";
         return list;
     }(),
     allow_fault::TooMany, "V" + std::to_string(ALLOW_ENTRIES_MAX)},
    {"dollar_alone", "A $ B", allow_fault::DollarWithoutName, "$"},
    {"dollar_and_empty_braces", "${}", allow_fault::DollarWithoutName, "${}"},
    {"dollar_before_a_byte_no_name_holds", "$-A", allow_fault::DollarWithoutName, "$-A"},
    {"dollar_star_is_no_prefix", "$*", allow_fault::DollarWithoutName, "$*"},
    {"brace_not_closed", "A ${B", allow_fault::UnclosedBrace, "${B"},
    {"brace_alone", "${", allow_fault::UnclosedBrace, "${"},
    {"two_names_run_together", "$A$B", allow_fault::NotOneName, "$A$B"},
    {"two_braced_names_run_together", "${A}${B}", allow_fault::NotOneName, "${A}${B}"},
    {"names_joined_by_a_colon", "$A:$B", allow_fault::NotOneName, "$A:$B"},
    {"text_after_the_brace", "${A}x", allow_fault::NotOneName, "${A}x"},
    {"shell_default_inside_braces", "${A:-x}", allow_fault::NotOneName, "${A:-x}"},
    {"brace_closed_twice", "${A}}", allow_fault::NotOneName, "${A}}"},
    {"star_inside_the_braces", "${APP_*}", allow_fault::MisplacedStar, "${APP_*}"},
    {"braced_name_of_128_characters", "${" + string(128, 'N') + "}", allow_fault::TooLong,
     "${" + string(128, 'N') + "}"},
};

INSTANTIATE_TEST_SUITE_P(Lists, AllowFaults, testing::ValuesIn(ALLOW_FAULT_CASES),
                         [](const testing::TestParamInfo<allow_fault_case> &info) { return string(info.param.name); });

// The counterpart of the row with one entry too many: here the loop stops before
// ALLOW_ENTRIES_MAX, so the table is exactly full and must still parse.
TEST(AllowCapacity, AFullTableMatchesItsLastEntry)
{
    string text;
    for (std::size_t i = 0; i < ALLOW_ENTRIES_MAX; ++i)
        text += "V" + std::to_string(i) + " ";
    allow_list list{};
    ASSERT_EQ(parse_allow_list(text.c_str(), list).fault, allow_fault::None);
    string last = "V" + std::to_string(ALLOW_ENTRIES_MAX - 1);
    EXPECT_TRUE(name_allowed(list, last.data(), last.size()));
    // All the entries begin with "V", but none is "V" alone, so the shared first letter must not
    // be enough for a match.
    EXPECT_FALSE(name_allowed(list, "V", 1));
}

// Lists of every size, from a few entries to thousands, with names,
// prefixes of many lengths, duplicates and the names of other lists: the
// hashed lookup answers as a match of each entry in turn would.
TEST(AllowLookup, AnswersAsMatchingEveryEntryWould)
{
    // The fixed seed lets a failure be repeated with the same build.
    std::mt19937 random(99);
    // The sizes 255, 256 and 257 step across a power of two, where a hashed table is most likely
    // to change its shape.
    for (std::size_t size : {1, 3, 10, 255, 256, 257, 1000, 5000}) {
        std::vector<string> entries;
        for (std::size_t i = 0; i < size; ++i) {
            // Numbers come from a range twice the size of the list, so some names repeat. With a
            // size of 3 they run from N0 to N5, followed by up to three x's.
            string name = "N" + std::to_string(random() % (2 * size)) + string(random() % 4, 'x');
            // About one entry in five becomes a prefix of at least one character, because of the +
            // 1. "N4xx" can thus turn into anything from "N*" to "N4xx*", but never into a star
            // alone, which has its own test.
            entries.push_back(random() % 5 == 0 ? name.substr(0, random() % name.size() + 1) + "*" : name);
        }
        string text;
        for (const string &entry : entries)
            text += entry + (random() % 2 ? "," : " ");
        allow_list list{};
        ASSERT_EQ(parse_allow_list(text.c_str(), list).fault, allow_fault::None);
        // Repeated entries are counted as well, so the count is that of the entries written and
        // not of the different names.
        EXPECT_EQ(list.count, size);
        for (int probe = 0; probe < 2000; ++probe) {
            // The probes reach further than the entries, with numbers up to three times the size
            // and up to four x's, so that names no exact entry holds are asked for as well.
            string name = "N" + std::to_string(random() % (3 * size)) + string(random() % 5, 'x');
            // The plain answer to compare with: each entry is tried in turn, a prefix without its
            // star. A name shorter than the prefix does not match, since compare then sees fewer
            // characters on that side: "N1" against "N12*" compares "N1" with "N12".
            bool expected = std::any_of(entries.begin(), entries.end(), [&name](const string &entry) {
                return entry.back() == '*' ? name.compare(0, entry.size() - 1, entry, 0, entry.size() - 1) == 0
                                           : name == entry;
            });
            ASSERT_EQ(name_allowed(list, name.data(), name.size()), expected) << name << " among " << size;
        }
    }
}

// The same list object is parsed twice. The second parse must put away what the first one left,
// the star included, or "A" would still be allowed at the end.
TEST(AllowLookup, AStarAloneAllowsEveryNameAndAnEmptyListNone)
{
    allow_list list{};
    parse_allow_list("A *", list);
    EXPECT_TRUE(name_allowed(list, "ANY", 3));
    // A star alone is a prefix of no characters, which even the empty name begins with.
    EXPECT_TRUE(name_allowed(list, "", 0));
    parse_allow_list(" , ", list);
    EXPECT_FALSE(name_allowed(list, "A", 1));
}

TEST(AllowPrefixLength, PrefixOf127CharactersIsAccepted)
{
    allow_list list{};
    // The star does not count towards the longest name: this entry has 128 characters, of which
    // 127 are the prefix. The lookup below passes 127 as the length and so leaves the star out.
    string entry = string(127, 'N') + "*";
    EXPECT_EQ(parse_allow_list(entry.c_str(), list).fault, allow_fault::None);
    EXPECT_TRUE(name_allowed(list, entry.data(), 127));
}

// ---- The record of missing names ----

// A record is large: one for all the tests, cleared by each.
missing_record shared_record;

// Each call clears and returns the same object. A test that skipped it would see the names of the
// test before, and a second call within a test would wipe what the first reference shows.
missing_record &fresh_record()
{
    clear_missing(shared_record);
    return shared_record;
}

// Reads just the first listed_count entries, each up to its NUL, so a long name appears here as it
// was cut.
std::vector<string> listed_names(const missing_record &record)
{
    std::vector<string> names;
    for (std::size_t i = 0; i < record.listed_count; ++i)
        names.emplace_back(record.listed[i].name);
    return names;
}

TEST(MissingRecord, KeepsDistinctNamesInOrderOfFirstAppearanceWithTheirFirstReason)
{
    missing_record &record = fresh_record();
    EXPECT_FALSE(any_missing(record));
    record_missing(record, 1, "B", 1, marker_reason::NotSet);
    record_missing(record, 1, "A", 1, marker_reason::EmptyValue);
    record_missing(record, 1, "B", 1, marker_reason::EmptyValue);
    record_missing(record, 1, "", 0, marker_reason::EmptyName);
    // The name is taken by its length, so "LONGX" with 4 is kept as "LONG". The last argument is
    // the length of the value that was too long.
    record_missing(record, 1, "LONGX", 4, marker_reason::ValueTooLong, 300);
    record_missing(record, 1, "A", 1, marker_reason::NotSet);
    ASSERT_TRUE(any_missing(record));
    // Six calls leave four entries: the second "B" and the second "A" add nothing, and neither
    // changes the reason its name was first recorded with.
    EXPECT_EQ(listed_names(record), (std::vector<string>{"B", "A", "", "LONG"}));
    EXPECT_EQ(record.listed[0].reason, marker_reason::NotSet);
    EXPECT_EQ(record.listed[1].reason, marker_reason::EmptyValue);
    EXPECT_EQ(record.listed[3].value_length, 300u);
    EXPECT_EQ(record.more_count, 0u);
}

TEST(MissingRecord, LongNamesAreKeptByTheirFirstCharactersAndToldApartByLength)
{
    missing_record &record = fresh_record();
    string long_name(200, 'N');
    record_missing(record, 1, long_name.data(), 200, marker_reason::NameTooLong);
    record_missing(record, 1, long_name.data(), 200, marker_reason::NameTooLong);
    record_missing(record, 1, long_name.data(), 300, marker_reason::NameTooLong);
    // The two names of 200 bytes are one entry and the one of 300 is another, though the text kept
    // for both is the same 127 characters. The full length stays in name_length, which is what
    // tells them apart.
    ASSERT_EQ(record.listed_count, 2u);
    EXPECT_EQ(string(record.listed[0].name), string(127, 'N'));
    EXPECT_EQ(record.listed[0].name_length, 200u);
    EXPECT_EQ(record.listed[1].name_length, 300u);
}

TEST(MissingRecord, NamesPastTheFirstHundredAreCountedOnce)
{
    missing_record &record = fresh_record();
    // The second round brings the same 150 names again. The 100 listed and the 50 past the list
    // must all be recognised, so more_count stays at 150 - 100 = 50 and does not grow to 100.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 150; ++i) {
            string name = "V" + std::to_string(i);
            record_missing(record, 1, name.data(), name.size(), marker_reason::NotSet);
        }
    ASSERT_EQ(record.listed_count, MISSING_LISTED);
    EXPECT_EQ(string(record.listed[0].name), "V0");
    EXPECT_EQ(string(record.listed[99].name), "V99");
    EXPECT_EQ(record.more_count, 50u);
    EXPECT_FALSE(record.more_is_lower_bound);
}

TEST(MissingRecord, CountBecomesALowerBoundOnlyWhenTheTableIsFullAndANewNameComes)
{
    missing_record &record = fresh_record();
    auto add = [&record](std::size_t i) {
        string name = "V" + std::to_string(i);
        record_missing(record, 1, name.data(), name.size(), marker_reason::NotSet);
    };
    // These names are all different and just fill the table of fingerprints. The first
    // MISSING_LISTED of them are listed by name and the others are only counted.
    for (std::size_t i = 0; i < MISSING_FINGERPRINTS_FULL; ++i)
        add(i);
    EXPECT_EQ(record.more_count, MISSING_FINGERPRINTS_FULL - MISSING_LISTED);
    // Names already in a full table are still known.
    add(0);
    add(MISSING_FINGERPRINTS_FULL - 1);
    EXPECT_FALSE(record.more_is_lower_bound);
    // A new name finds no room in the full table, so it could not be recognised if it came again.
    // The count is therefore left as it is, and the flag says that there are at least that many.
    add(MISSING_FINGERPRINTS_FULL);
    EXPECT_TRUE(record.more_is_lower_bound);
    EXPECT_EQ(record.more_count, MISSING_FINGERPRINTS_FULL - MISSING_LISTED);
}

// Gaps and names share the listed entries in the order they came; every
// gap is its own entry, and after the list gaps are counted apart.
TEST(MissingRecord, GapsAndNamesShareTheListInOrder)
{
    missing_record &record = fresh_record();
    record_gap(record, 3, gap_kind::PercentWithoutBrace, "PORT", 4);
    record_missing(record, 4, "Z", 1, marker_reason::NotSet);
    record_gap(record, 5, gap_kind::PercentWithoutBrace, "PORT", 4);
    record_missing(record, 6, "Z", 1, marker_reason::NotSet);
    record_gap(record, 7, gap_kind::NulByte, "", 0);
    // Five calls, four entries: the second "Z" is a name already known, while the second "PORT" is
    // a gap of its own, told from the first by its line.
    ASSERT_EQ(record.listed_count, 4u);
    EXPECT_EQ(listed_names(record), (std::vector<string>{"PORT", "Z", "PORT", ""}));
    EXPECT_EQ(record.listed[1].gap, gap_kind::None);
    EXPECT_EQ(record.listed[2].gap, gap_kind::PercentWithoutBrace);
    EXPECT_EQ(record.listed[2].line, 5u);
    EXPECT_EQ(record.listed[3].gap, gap_kind::NulByte);
    // Fills the rest of the list, so that what follows comes after its end.
    for (std::size_t i = record.listed_count; i < MISSING_LISTED; ++i)
        record_gap(record, 8, gap_kind::ClosedWithoutName, "", 0);
    // Past the list, the two gaps are counted both times although they are alike. "Z" is already
    // listed and adds nothing, and "Y" is the one new name.
    record_gap(record, 9, gap_kind::OpenAtEnd, "Q", 1);
    record_missing(record, 9, "Z", 1, marker_reason::NotSet);
    record_missing(record, 9, "Y", 1, marker_reason::NotSet);
    record_gap(record, 9, gap_kind::OpenAtEnd, "Q", 1);
    EXPECT_EQ(record.listed_count, MISSING_LISTED);
    EXPECT_EQ(record.more_gaps, 2u);
    EXPECT_EQ(record.more_count, 1u);
}

// A closer split in two is told only of the abandon recorded last, and
// only while it is listed.
TEST(MissingRecord, CloserSplitRenamesOnlyTheAbandonJustRecorded)
{
    missing_record &record = fresh_record();
    record_gap(record, 1, gap_kind::PercentWithoutBrace, "A", 1);
    // A name recorded after the gap means the gap is no longer the latest entry, so the mark below
    // must leave it as it is.
    record_missing(record, 1, "Z", 1, marker_reason::NotSet);
    mark_closer_split(record);
    EXPECT_EQ(record.listed[0].gap, gap_kind::PercentWithoutBrace);
    // This repeat adds no entry, and even so the mark must not reach back to the gap at index 0.
    record_missing(record, 1, "Z", 1, marker_reason::NotSet);
    mark_closer_split(record);
    EXPECT_EQ(record.listed[0].gap, gap_kind::PercentWithoutBrace);
    record_gap(record, 2, gap_kind::PercentWithoutBrace, "B", 1);
    mark_closer_split(record);
    // The list now holds A, Z and B, so the gap just recorded is at index 2.
    EXPECT_EQ(record.listed[2].gap, gap_kind::CloserSplit);
    for (std::size_t i = record.listed_count; i < MISSING_LISTED; ++i)
        record_gap(record, 3, gap_kind::BraceInsideName, "C", 1);
    // The list is full, so this gap is only counted. The mark must then do nothing, and above all
    // not rename the last listed entry, which is an older gap of another kind.
    record_gap(record, 4, gap_kind::PercentWithoutBrace, "D", 1);
    mark_closer_split(record);
    EXPECT_EQ(record.listed[MISSING_LISTED - 1].gap, gap_kind::BraceInsideName);
    EXPECT_EQ(record.more_gaps, 1u);
}

// ---- Message lines ----

struct line_case {
    const char *name;
    string name_text;
    // Given apart from the text because a long name is stored cut: a name of 200 bytes has 127
    // characters of text here.
    std::size_t name_length;
    marker_reason reason;
    std::size_t value_length;
    string line;
    // The run's longest value.
    std::size_t value_max = VALUE_MAX_DEFAULT;
};

class MissingLines : public testing::TestWithParam<line_case> {};

TEST_P(MissingLines, SayWhichAndWhy)
{
    const line_case &row = GetParam();
    missing_name entry{};
    // copy adds no NUL of its own. The entry starts out zeroed and its last byte is never written,
    // so the name is ended even when it has the full length.
    row.name_text.copy(entry.name, sizeof entry.name - 1);
    entry.name_length = row.name_length;
    entry.reason = row.reason;
    entry.value_length = row.value_length;
    char line[REPORT_LINE_SIZE];
    std::size_t length = missing_line(entry, row.value_max, line);
    EXPECT_EQ(string(line, length), row.line);
    // The returned length leaves out the NUL, but the buffer must still hold one right after the
    // line.
    EXPECT_EQ(line[length], '\0');
}

// Unprintable bytes are written as escapes and a backslash is doubled, so an escape cannot be
// taken for text the name really held. In the longest row each of the 127 bytes becomes four
// characters, 508 in all, and the line must still come out whole.
const line_case LINE_CASES[] = {
    {"not_set", "APP_PORT", 8, marker_reason::NotSet, 0, "Couldn't fill {%APP_PORT%} (not set)\n"},
    {"empty", "B", 1, marker_reason::EmptyValue, 0, "Couldn't fill {%B%} (empty)\n"},
    {"value_too_long", "CERT", 4, marker_reason::ValueTooLong, 4000,
     "Couldn't fill {%CERT%} (value of 4000 bytes, at most 259)\n"},
    {"value_too_long_for_the_runs_limit", "CERT", 4, marker_reason::ValueTooLong, 131072,
     "Couldn't fill {%CERT%} (value of 131072 bytes, at most 4096)\n", 4096},
    {"value_too_long_for_a_limit_of_zero", "A", 1, marker_reason::ValueTooLong, 1,
     "Couldn't fill {%A%} (value of 1 byte, at most 0)\n", 0},
    {"name_too_long", string(127, 'N'), 200, marker_reason::NameTooLong, 0,
     "Couldn't fill {%" + string(127, 'N') + "...%} (name of 200 bytes, at most 127)\n"},
    {"name_with_equals", "A=B", 3, marker_reason::NameHasEquals, 0, "Couldn't fill {%A=B%} (name holds \"=\")\n"},
    {"empty_name", "", 0, marker_reason::EmptyName, 0, "Couldn't fill {%%} (empty name)\n"},
    {"not_allowed", "SECRET", 6, marker_reason::NotAllowed, 0,
     "Couldn't fill {%SECRET%} (not allowed by ENVFILL_ALLOW)\n"},
    {"line_ends_and_controls_escaped", "A\nB\r\tC\x1b[2J\\\x7f\xff", 13, marker_reason::NotSet, 0,
     "Couldn't fill {%A\\nB\\r\\tC\\x1b[2J\\\\\\x7f\\xff%} (not set)\n"},
    {"longest_line_fits", string(127, '\x01'), 1000, marker_reason::NameTooLong, 0,
     "Couldn't fill {%" + repeat_text("\\x01", 127) + "...%} (name of 1000 bytes, at most 127)\n"},
};

INSTANTIATE_TEST_SUITE_P(Reasons, MissingLines, testing::ValuesIn(LINE_CASES),
                         [](const testing::TestParamInfo<line_case> &info) { return string(info.param.name); });

// The arguments are the number of names, whether that is a lower bound, and the number of gaps. A
// part that is zero is left out, one is written in the singular, and "at least" goes with the
// names alone.
TEST(MoreLine, CountsWithNumberAndBound)
{
    char line[REPORT_LINE_SIZE];
    EXPECT_EQ(string(line, more_line(1, false, 0, line)), "Couldn't fill 1 more name\n");
    EXPECT_EQ(string(line, more_line(37, false, 0, line)), "Couldn't fill 37 more names\n");
    EXPECT_EQ(string(line, more_line(6044, true, 0, line)), "Couldn't fill at least 6044 more names\n");
    EXPECT_EQ(string(line, more_line(0, false, 1, line)), "Couldn't fill 1 more gap\n");
    EXPECT_EQ(string(line, more_line(3, false, 2, line)), "Couldn't fill 3 more names and 2 more gaps\n");
    EXPECT_EQ(string(line, more_line(6044, true, 5, line)), "Couldn't fill at least 6044 more names and 5 more gaps\n");
}

struct gap_line_case {
    const char *name;
    gap_kind gap;
    string name_text;
    std::size_t name_length;
    string line;
};

class GapLines : public testing::TestWithParam<gap_line_case> {};

TEST_P(GapLines, SayWhatHappenedWithTheNameSoFar)
{
    const gap_line_case &row = GetParam();
    missing_name entry{};
    row.name_text.copy(entry.name, sizeof entry.name - 1);
    entry.name_length = row.name_length;
    // The gap's kind decides the wording here; the entry's reason is left as it was zeroed.
    entry.gap = row.gap;
    char line[REPORT_LINE_SIZE];
    // A limit has to be passed, but no expected line in this table tells of it.
    std::size_t length = missing_line(entry, VALUE_MAX_DEFAULT, line);
    EXPECT_EQ(string(line, length), row.line);
    EXPECT_EQ(line[length], '\0');
}

// The text shown stops where the placeholder broke off, so its ending differs by kind: "{%PORT%"
// lacks its brace, "{%HOST}" its percent sign, and a placeholder open at the end has neither.
const gap_line_case GAP_LINE_CASES[] = {
    {"percent_without_brace", gap_kind::PercentWithoutBrace, "PORT", 4,
     "Couldn't fill {%PORT% (\"%\" not followed by \"}\")\n"},
    {"brace_inside_name", gap_kind::BraceInsideName, "HOST", 4, "Couldn't fill {%HOST} (\"}\" inside the name)\n"},
    {"closed_without_name", gap_kind::ClosedWithoutName, "", 0, "Couldn't fill {%} (no name)\n"},
    {"open_at_end", gap_kind::OpenAtEnd, "A\nB", 3, "Couldn't fill {%A\\nB (still open at the end of the input)\n"},
    {"opener_split", gap_kind::OpenerSplit, "", 0, "Couldn't fill {% (\"{%\" split by a 2047-byte piece boundary)\n"},
    {"closer_split", gap_kind::CloserSplit, "A", 1,
     "Couldn't fill {%A% (\"%}\" split by a 2047-byte piece boundary)\n"},
    {"nul_byte", gap_kind::NulByte, "", 0,
     "Couldn't fill past a NUL byte (the rest of its 2047-byte piece is dropped)\n"},
    // The longest name and the longest reason still fit the line.
    {"longest_line_fits", gap_kind::CloserSplit, string(127, '\x01'), 1000,
     "Couldn't fill {%" + repeat_text("\\x01", 127) + "...% (\"%}\" split by a 2047-byte piece boundary)\n"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, GapLines, testing::ValuesIn(GAP_LINE_CASES),
                         [](const testing::TestParamInfo<gap_line_case> &info) { return string(info.param.name); });

TEST(AllowFaultLine, NamesTheEntryEscapedAndCut)
{
    char line[REPORT_LINE_SIZE];
    // The length of 3 ends the entry before " rest", which must not reach the message.
    allow_parse star{allow_fault::MisplacedStar, "A*B rest", 3};
    EXPECT_EQ(string(line, allow_fault_line(star, line)),
              "Couldn't use ENVFILL_ALLOW entry A*B (\"*\" only at its end)\n");
    allow_parse equals{allow_fault::EqualsSign, "A=\x1b", 3};
    EXPECT_EQ(string(line, allow_fault_line(equals, line)),
              "Couldn't use ENVFILL_ALLOW entry A=\\x1b (a name holds no \"=\")\n");
    // allow_parse is given just an address and a length, so the string needs a name of its own to
    // live until the line is written.
    string long_entry(5000, 'N');
    allow_parse too_long{allow_fault::TooLong, long_entry.c_str(), long_entry.size()};
    EXPECT_EQ(string(line, allow_fault_line(too_long, line)),
              "Couldn't use ENVFILL_ALLOW entry " + string(127, 'N') + "... (longer than 127 bytes)\n");
    allow_parse too_many{allow_fault::TooMany, "V256,", 4};
    EXPECT_EQ(string(line, allow_fault_line(too_many, line)),
              "Couldn't use ENVFILL_ALLOW entry V256 (more than 65536 entries)\n");
}

// ---- The lookup with checks in place ----

// Each test's environment and checks; the checks belong to this environment
// alone, so every other lookup stays as it is by default.
class CheckedLookup : public testing::Test {
  protected:
    // B is set but empty. L259 and L300 lie on either side of the default limit of 259 bytes: the
    // first is just short enough to be used, the second is not.
    test_environment env{
        {"A=alpha", "B=", "L259=" + string(259, 'v'), "L300=" + string(300, 'v'), "SECRET=s3cret", "APP_X=x"}};
    allow_list allow{};
    // GoogleTest builds a new fixture for each test, so the record is cleared before each one. No
    // allow-list is in force until a test sets checks.allow.
    lookup_checks checks{nullptr, &fresh_record()};

    void SetUp() override
    {
        env.context.checks = &checks;
    }

    // Looks one name up as the context now stands and copies the result by its length. The checks
    // are read through env.context at each call, so a test can change them between two lookups.
    string resolve(const string &name, std::size_t length)
    {
        replacement value = resolve_checked(env.context.lookup, *env.context.checks, name.data(), length, 0);
        return string(value.text, value.length);
    }
};

TEST_F(CheckedLookup, EveryMarkerIsRecordedWithItsReason)
{
    string long_name(200, 'N');
    EXPECT_EQ(resolve("A", 1), "alpha");
    // A value of exactly the longest length is still used, and like "A" above it leaves no record.
    EXPECT_EQ(resolve("L259", 4), string(259, 'v'));
    EXPECT_EQ(resolve("Z", 1), "[%Z%]");
    EXPECT_EQ(resolve("B", 1), "[%B%]");
    EXPECT_EQ(resolve("L300", 4), "[%L300%]");
    EXPECT_EQ(resolve(long_name, 200), "[%" + string(127, 'N') + "...%]");
    // This is the very text of an entry in the environment, yet as a name it holds "=" and must
    // not be found.
    EXPECT_EQ(resolve("A=alpha", 7), "[%A=alpha%]");
    EXPECT_EQ(resolve("", 0), "[%%]");

    const missing_record &record = *checks.missing;
    ASSERT_EQ(record.listed_count, 6u);
    // In the order of the lookups above that gave a marker, since the record keeps the order of
    // first appearance.
    const marker_reason reasons[] = {marker_reason::NotSet,        marker_reason::EmptyValue,
                                     marker_reason::ValueTooLong,  marker_reason::NameTooLong,
                                     marker_reason::NameHasEquals, marker_reason::EmptyName};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(record.listed[i].reason, reasons[i]) << i;
    EXPECT_EQ(record.listed[2].value_length, 300u);
}

// Under the run's own rules an empty value used as empty text and a long
// value within the limit are not missing; past the limit, the length is
// recorded; a name the list leaves out stays missing, empty or not.
TEST_F(CheckedLookup, RunsRulesForValuesDecideWhatIsMissing)
{
    env.context.lookup.empty_is_value = true;
    // One byte less than L300 holds and more than L259, so just one of the two is too long.
    env.context.lookup.value_max = 299;
    parse_allow_list("A B L259 L300", allow);
    checks.allow = &allow;
    EXPECT_EQ(resolve("B", 1), "");
    EXPECT_EQ(resolve("L259", 4), string(259, 'v'));
    EXPECT_EQ(resolve("L300", 4), "[%L300%]");
    EXPECT_EQ(resolve("SECRET", 6), "[%SECRET%]");
    const missing_record &record = *checks.missing;
    // "B" and "L259" were filled, the first with empty text, and so are not on record.
    ASSERT_EQ(record.listed_count, 2u);
    EXPECT_EQ(record.listed[0].reason, marker_reason::ValueTooLong);
    EXPECT_EQ(record.listed[0].value_length, 300u);
    EXPECT_EQ(record.listed[1].reason, marker_reason::NotAllowed);
}

// A name the list leaves out is never looked up; the reasons that say more
// (the empty name, a name too long, one holding "=") go before that one.
TEST_F(CheckedLookup, NameNotAllowedGetsTheMarkerWithoutItsValue)
{
    parse_allow_list("A APP_*", allow);
    checks.allow = &allow;
    string long_name(200, 'S');
    EXPECT_EQ(resolve("A", 1), "alpha");
    EXPECT_EQ(resolve("APP_X", 5), "x");
    EXPECT_EQ(resolve("SECRET", 6), "[%SECRET%]");
    // APP_Y passes the prefix but is not set, while SECRET is set but not allowed. The two markers
    // look alike, and only the reasons in the record tell them apart.
    EXPECT_EQ(resolve("APP_Y", 5), "[%APP_Y%]");
    // None of these three names is on the list, yet each is recorded with its own fault and not as
    // NotAllowed.
    EXPECT_EQ(resolve("", 0), "[%%]");
    EXPECT_EQ(resolve("S=1", 3), "[%S=1%]");
    EXPECT_EQ(resolve(long_name, 200), "[%" + string(127, 'S') + "...%]");
    const missing_record &record = *checks.missing;
    ASSERT_EQ(record.listed_count, 5u);
    const marker_reason reasons[] = {marker_reason::NotAllowed, marker_reason::NotSet, marker_reason::EmptyName,
                                     marker_reason::NameHasEquals, marker_reason::NameTooLong};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(record.listed[i].reason, reasons[i]) << i;
}

// An allow-list alone records nothing, and a record alone refuses nothing.
TEST_F(CheckedLookup, EachCheckWorksWithoutTheOther)
{
    parse_allow_list("A", allow);
    // The null pointer means that nothing is recorded: a name refused by the list still gets its
    // marker, and the lookup must do without a record.
    lookup_checks allow_only{&allow, nullptr};
    env.context.checks = &allow_only;
    EXPECT_EQ(resolve("SECRET", 6), "[%SECRET%]");
    EXPECT_EQ(resolve("A", 1), "alpha");
    EXPECT_FALSE(any_missing(*checks.missing));

    // The fixture's own checks have a record but no allow-list, so SECRET, refused a moment ago,
    // is now given its value.
    env.context.checks = &checks;
    EXPECT_EQ(resolve("SECRET", 6), "s3cret");
    EXPECT_FALSE(any_missing(*checks.missing));
}

// The scanner hands a name over where it stands in the text, or from its
// own buffer when the name began in an earlier call: the checks hold for
// both.
TEST_F(CheckedLookup, PlaceholdersInTextAndAcrossCallsAreChecked)
{
    parse_allow_list("A", allow);
    checks.allow = &allow;
    string_sink sink;
    // Carries the unfinished name from one call to the next, so both calls must be given the same
    // object.
    scan_state state;
    // The text breaks off inside a name. "SEC" is completed by "RET" in the second call, and the
    // joined name must be refused like the one that stood whole in the text.
    string text = "{%A%} {%SECRET%} {%Z%} and some text after it to read far enough\n{%SEC";
    expand_chunks_checked(state, env.context, text.data(), text.size(), sink.sink);
    string rest = "RET%}{%Y%}\n";
    expand_chunks_checked(state, env.context, rest.data(), rest.size(), sink.sink);
    EXPECT_EQ(sink.take(), "alpha [%SECRET%] [%Z%] and some text after it to read far enough\n[%SECRET%][%Y%]\n");
    // SECRET is marked twice in the output but recorded once, which shows that the name put
    // together across two calls is recognised as the one seen before.
    EXPECT_EQ(listed_names(*checks.missing), (std::vector<string>{"SECRET", "Z", "Y"}));
}

} // namespace
