/*
 * Builds one-line messages in the caller's buffer, and writes messages that hold paths straight to
 * a descriptor. Each line builder passes a write position `at` through small helpers, which append
 * there and return the new position, and ends through `finish`. Names, entries and the values of
 * settings go through escape_bytes on the way; the fixed words come from literals or from tables
 * indexed by an enumeration's value. No helper checks for room, so `line` has to have
 * REPORT_LINE_SIZE bytes.
 */
#include "front/missing_report.hpp"

#include "files/io.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Appends a literal, without its NUL.
template <std::size_t size>
std::size_t put(char *line, std::size_t at, const char (&text)[size])
{
    // `size` counts the literal's closing NUL: "..." arrives as four bytes, and three are copied.
    std::memcpy(line + at, text, size - 1);
    return at + size - 1;
}

// Appends one of the tool's own names, a setting's or an option's.
std::size_t put_text(char *line, std::size_t at, const char *text)
{
    for (; *text != '\0'; ++text)
        line[at++] = *text;
    return at;
}

std::size_t put_number(char *line, std::size_t at, std::size_t number)
{
    // Holds the 20 digits of the largest 64-bit number and snprintf's NUL, which is not copied on.
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%zu", number);
    std::memcpy(line + at, digits, static_cast<std::size_t>(length));
    return at + static_cast<std::size_t>(length);
}

// A name or entry as far as a line shows it: its first 127 characters, and
// "..." when it is longer, as in its marker.
std::size_t put_shown(char *line, std::size_t at, const char *text, std::size_t length)
{
    // A length of 127 is shown whole, while 128 gives 127 bytes and "...". However large `length`
    // is, no byte past the 127th is read.
    bool whole = length < NAME_BUF_SIZE;
    at += escape_bytes(text, whole ? length : NAME_BUF_SIZE - 1, line + at);
    return whole ? at : put(line, at, "...");
}

// " of <length> bytes, at most <limit>", after what is too long; one byte
// is "1 byte".
std::size_t put_too_long(char *line, std::size_t at, std::size_t length, std::size_t limit)
{
    at = put(line, at, " of ");
    at = put_number(line, at, length);
    at = length == 1 ? put(line, at, " byte, at most ") : put(line, at, " bytes, at most ");
    return put_number(line, at, limit);
}

std::size_t finish(char *line, std::size_t at)
{
    // The NUL is left out of the returned length, so a caller can write exactly that many bytes.
    line[at] = '\0';
    return at;
}

// A line's words for each value of an enumeration, in the order of its
// values, each ended by its NUL: one table and one lookup where each value
// would take a copy of its own.
template <std::size_t size>
constexpr std::size_t text_count(const char (&texts)[size])
{
    std::size_t count = 0;
    // Stops before the array's own closing NUL, so what is counted is the NULs between texts,
    // which is the index of the last text: "\0" "a\0" "b" gives 2. The assertions compare it with
    // the last enumerator; they notice a text too few or too many, but not two in the wrong order.
    for (std::size_t i = 0; i + 1 < size; ++i)
        count += texts[i] == '\0' ? 1 : 0;
    return count;
}

std::size_t put_listed(char *line, std::size_t at, const char *texts, std::size_t number)
{
    // Each step passes one text and its NUL: number 2 in REASON_TEXTS skips the empty text and
    // "not set" and lands on "empty". A number above the table's last index would walk off its
    // end.
    for (; number > 0; --number)
        texts += std::strlen(texts) + 1;
    return put_text(line, at, texts);
}

// What follows a gap's name, by gap_kind; a NUL byte and a Ctrl-Z are told
// without a name.
constexpr char GAP_TEXTS[] = "\0"
                             R"(% ("%" not followed by "}"))"
                             "\0"
                             R"(} ("}" inside the name))"
                             "\0"
                             "} (no name)\0"
                             " (still open at the end of the input)\0"
                             R"( ("{%" split by a 2047-byte piece boundary))"
                             "\0"
                             R"(% ("%}" split by a 2047-byte piece boundary))"
                             "\0"
                             "past a NUL byte (the rest of its 2047-byte piece is dropped)\0"
                             "past a Ctrl-Z (text mode drops the rest of the template)";
// In these tables the NUL after a raw string needs a literal of its own, as a raw string would
// keep "\0" as two characters.
static_assert(text_count(GAP_TEXTS) == static_cast<std::size_t>(gap_kind::CtrlZ), "a text for each gap");

// Why a name got its marker, by marker_reason; the lengths and the
// allow-list's source are added to theirs.
constexpr char REASON_TEXTS[] = "\0"
                                "not set\0"
                                "empty\0"
                                "value\0"
                                "name\0"
                                "name holds \"=\"\0"
                                "empty name\0"
                                "not allowed by \0"
                                "value is not valid UTF-16";
static_assert(text_count(REASON_TEXTS) == static_cast<std::size_t>(marker_reason::ValueNotUtf16),
              "a text for each reason");

// What is wrong with an allow-list's entry, by allow_fault; the limits are
// added to the two that have one, and a list without room is told apart.
constexpr char ALLOW_FAULT_TEXTS[] = "\0"
                                     R"( ("*" only at its end))"
                                     "\0"
                                     R"( (a name holds no "="))"
                                     "\0"
                                     " (longer than \0"
                                     " (more than \0"
                                     "\0"
                                     R"( ("$" without a name))"
                                     "\0"
                                     R"( ("${" without "}"))"
                                     "\0"
                                     R"( (one name of letters, digits and "_" after "$"))";
// The empty text after " (more than " holds the place of the list without room. Without it each
// later fault would show its neighbour's text.
static_assert(text_count(ALLOW_FAULT_TEXTS) == static_cast<std::size_t>(allow_fault::NotOneName),
              "a text for each fault");

} // namespace

std::size_t escape_bytes(const char *text, std::size_t length, char *out, escape_rule rule)
{
    bool ascii_only = rule == escape_rule::PrintableAscii;
    std::size_t written = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Where char is signed, a byte such as 0xe9 would be negative, pass for one below 0x20 and
        // index HEX_DIGITS outside its range.
        auto byte = static_cast<unsigned char>(text[i]);
        // The backslash is doubled so that a backslash and an "n" in a name, shown as "\\n", can
        // be told from a line feed, shown as "\n".
        char named = byte == '\\' && ascii_only ? '\\'
                     : byte == '\t'             ? 't'
                     : byte == '\n'             ? 'n'
                     : byte == '\r'             ? 'r'
                                                : '\0';
        if (named != '\0') {
            out[written++] = '\\';
            out[written++] = named;
        } else if (byte < 0x20 || byte == 0x7f || (byte > 0x7e && ascii_only)) {
            // The longest form, four bytes for one: 0x1b gives "\x1b". A NUL inside `length`
            // becomes "\x00" and so does not cut the line short.
            out[written++] = '\\';
            out[written++] = 'x';
            out[written++] = HEX_DIGITS[byte >> 4];
            out[written++] = HEX_DIGITS[byte & 0xf];
        } else {
            out[written++] = static_cast<char>(byte);
        }
    }
    return written;
}

bool put_escaped_path(const char *path, piece_writer put, void *context)
{
    constexpr std::size_t PIECE = 1024;
    char escaped[4 * PIECE];
    // Bytes are escaped one by one, so a piece may end anywhere, even inside a UTF-8 character. A
    // path of 2500 bytes goes out as 1024, 1024 and 452; an empty one makes no call and counts as
    // success.
    for (std::size_t left = std::strlen(path); left > 0;) {
        std::size_t taken = left < PIECE ? left : PIECE;
        // `escaped` is filled again for the next piece, so `put` has to be done with the text when
        // it returns.
        if (!put(context, escaped, escape_bytes(path, taken, escaped, escape_rule::ControlBytes)))
            return false;
        path += taken;
        left -= taken;
    }
    return true;
}

bool write_path(int descriptor, const char *path)
{
    // The lambda captures nothing, which lets it convert to a plain piece_writer; the descriptor
    // travels through `context`, and its address holds because every call is made before
    // write_path returns.
    return put_escaped_path(
        path,
        [](void *context, const char *text, std::size_t length) {
            return write_all(*static_cast<int *>(context), text, length);
        },
        &descriptor);
}

void write_message(const char *before, const char *name, const char *after, const char *reason)
{
    // Only `name` is escaped: the other texts go out as they are. `before` and `after` must not be
    // null, while `name` and `reason` may be.
    write_all(2, before, std::strlen(before));
    if (name != nullptr)
        write_path(2, name);
    write_all(2, after, std::strlen(after));
    if (reason != nullptr) {
        write_all(2, ": ", 2);
        write_all(2, reason, std::strlen(reason));
    }
    write_all(2, "\n", 1);
}

std::size_t gap_line(const missing_name &gap, char *line)
{
    std::size_t at = put(line, 0, "Couldn't fill ");
    // The opener and the name join up with the table's text: an empty name and "} (no name)" read
    // "{%} (no name)". The two left out here have texts that stand alone.
    if (gap.gap != gap_kind::NulByte && gap.gap != gap_kind::CtrlZ) {
        at = put(line, at, "{%");
        at = put_shown(line, at, gap.name, gap.name_length);
    }
    at = put_listed(line, at, GAP_TEXTS, static_cast<std::size_t>(gap.gap));
    return finish(line, put(line, at, "\n"));
}

std::size_t missing_line(const missing_name &name, std::size_t value_max, char *line, const char *allow_source)
{
    if (name.gap != gap_kind::None)
        return gap_line(name, line);
    std::size_t at = put(line, 0, "Couldn't fill {%");
    at = put_shown(line, at, name.name, name.name_length);
    at = put(line, at, "%} (");
    at = put_listed(line, at, REASON_TEXTS, static_cast<std::size_t>(name.reason));
    // These reasons have table texts that need an ending. A name of 200 bytes shows its first 127
    // and "...", then "(name of 200 bytes, at most 127)".
    if (name.reason == marker_reason::ValueTooLong)
        at = put_too_long(line, at, name.value_length, value_max);
    else if (name.reason == marker_reason::NameTooLong)
        at = put_too_long(line, at, name.name_length, NAME_BUF_SIZE - 1);
    else if (name.reason == marker_reason::NotAllowed)
        at = put_text(line, at, allow_source);
    return finish(line, put(line, at, ")\n"));
}

std::size_t more_line(std::size_t count, bool lower_bound, std::size_t gaps, char *line)
{
    std::size_t at = put(line, 0, "Couldn't fill ");
    // One name and two gaps give "1 more name and 2 more gaps". A lower bound is told even when
    // `count` is 0. With neither names, a lower bound nor gaps, the line would name nothing.
    if (count > 0 || lower_bound) {
        if (lower_bound)
            at = put(line, at, "at least ");
        at = put_number(line, at, count);
        at = put(line, at, " more name");
        if (count != 1)
            at = put(line, at, "s");
        if (gaps > 0)
            at = put(line, at, " and ");
    }
    if (gaps > 0) {
        at = put_number(line, at, gaps);
        at = put(line, at, " more gap");
        if (gaps != 1)
            at = put(line, at, "s");
    }
    return finish(line, put(line, at, "\n"));
}

std::size_t allow_fault_line(const allow_parse &parsed, char *line, const char *source)
{
    std::size_t at = put(line, 0, "Couldn't use ");
    at = put_text(line, at, source);
    // Answered before the entry is touched, since this fault has none to show.
    if (parsed.fault == allow_fault::NoRoom)
        return finish(line, put(line, at, " (no memory for a list this long)\n"));
    at = put(line, at, " entry ");
    at = put_shown(line, at, parsed.entry, parsed.entry_length);
    at = put_listed(line, at, ALLOW_FAULT_TEXTS, static_cast<std::size_t>(parsed.fault));
    // The texts of these two faults stop before the number, so the limit and the closing
    // parenthesis are added here; the others close their own.
    if (parsed.fault == allow_fault::TooLong) {
        at = put_number(line, at, ALLOW_ENTRY_MAX);
        at = put(line, at, " bytes)");
    } else if (parsed.fault == allow_fault::TooMany) {
        at = put_number(line, at, ALLOW_ENTRIES_MAX);
        at = put(line, at, " entries)");
    }
    return finish(line, put(line, at, "\n"));
}

std::size_t setting_fault_line(const run_settings &settings, const setting_problem &problem, char *line)
{
    // The details of a list's fault are in `settings`, not in `problem`, which gives only the name
    // to call the list by.
    if (problem.fault == setting_fault::AllowList)
        return allow_fault_line(settings.allow_parsed, line, problem.name);
    std::size_t at = put(line, 0, "Couldn't use ");
    at = put_text(line, at, problem.name);
    at = put(line, at, " value \"");
    at = put_shown(line, at, problem.value, std::strlen(problem.value));
    // The quote opened before the value is closed by the first character of each message below, so
    // the text of a new fault has to begin with one too.
    switch (problem.fault) {
    case setting_fault::None:
    case setting_fault::AllowList:
        break;
    case setting_fault::NotBoolean:
        at = put(line, at, "\" (on is 1, true, yes or on; off is 0, false, no, off or empty)");
        break;
    case setting_fault::NotValueMax:
        at = put(line, at, "\" (not a decimal number from 0 to ");
        at = put_number(line, at, VALUE_MAX_LIMIT);
        at = put(line, at, ")");
        break;
    }
    return finish(line, put(line, at, "\n"));
}
