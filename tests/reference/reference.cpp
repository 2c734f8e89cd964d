#include "tests/reference/reference.hpp"

#include <set>
#include <utility>

namespace reference {

namespace {

// Counts the line end: 2046 characters and "\n" make one chunk, while 2047 characters and "\n"
// make two, the second holding only "\n".
constexpr std::size_t CHUNK_LENGTH_MAX = 2047;
constexpr std::size_t NAME_LENGTH_MAX = 127;
constexpr std::size_t VALUE_LENGTH_MAX = 259;

// The value of `name`, or false when no entry sets it.
bool find_value(const std::string &name, const environment &entries, std::string &value)
{
    // An entry is split at its first "=", so a name with "=" in it could not match one anyway. An
    // empty name is turned down even if an entry starts with "=".
    if (name.empty() || name.find('=') != std::string::npos)
        return false;
    // The first matching entry wins when a name is set twice, even if its value is empty.
    for (const std::string &entry : entries) {
        std::size_t equals = entry.find('=');
        if (equals != std::string::npos && entry.compare(0, equals, name) == 0 && equals == name.size()) {
            value = entry.substr(equals + 1);
            return true;
        }
    }
    return false;
}

} // namespace

// Joined together, the chunks give back the text exactly, and none of them is empty. Only the last
// can end without a line end and be shorter than the limit.
std::vector<std::string> split_chunks(const std::string &text)
{
    std::vector<std::string> chunks;
    std::string chunk;
    for (char byte : text) {
        chunk += byte;
        if (byte == '\n' || chunk.size() == CHUNK_LENGTH_MAX) {
            chunks.push_back(chunk);
            chunk.clear();
        }
    }
    if (!chunk.empty())
        chunks.push_back(chunk);
    return chunks;
}

namespace {

// With defaults: a name of at most 127 bytes that holds ":-".
bool has_default(const std::string &name, const rules &how)
{
    return how.defaults && name.size() <= NAME_LENGTH_MAX && name.find(":-") != std::string::npos;
}

} // namespace

std::string replacement_for(const std::string &name, const environment &entries, const rules &how)
{
    if (has_default(name, how)) {
        std::size_t mark = name.find(":-");
        std::string value;
        if (find_value(name.substr(0, mark), entries, value) && !value.empty() && value.size() <= VALUE_LENGTH_MAX)
            return value;
        return name.substr(mark + 2);
    }
    if (name.size() > NAME_LENGTH_MAX)
        return "[%" + name.substr(0, NAME_LENGTH_MAX) + "...%]";
    std::string value;
    if (find_value(name, entries, value) && (how.empty_is_value || !value.empty()) && value.size() <= VALUE_LENGTH_MAX)
        return value;
    return "[%" + name + "%]";
}

std::string expand_chunk(scanner &state, const std::string &chunk, const environment &entries, const rules &how)
{
    std::string text = chunk.substr(0, chunk.find('\0'));
    std::string output;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char byte = text[i];
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // 1. An opener: the "{" is dropped; its "%" is seen next.
        if (byte == '{' && next == '%') {
            state.open = true;
            continue;
        }
        // 2. The "%" that starts a name.
        if (byte == '%' && state.open && !state.gathering) {
            state.gathering = true;
            continue;
        }
        // 3. A "%" inside a name completes it before "}", else abandons it.
        if (byte == '%' && state.gathering) {
            if (next == '}')
                output += replacement_for(state.name, entries, how);
            state.gathering = false;
            state.name.clear();
            continue;
        }
        // 4. A "}" abandons a name and closes an opener.
        if (byte == '}') {
            if (state.gathering) {
                state.gathering = false;
                state.name.clear();
            }
            if (state.open) {
                state.open = false;
                continue;
            }
            output += byte;
            continue;
        }
        // 5. A character of a name.
        if (state.gathering) {
            state.name += byte;
            continue;
        }
        // 6. Everything else is copied.
        output += byte;
    }
    return output;
}

namespace {

// The value that replaces a completed placeholder of a run that keeps
// text as written, or false when it is copied as written.
bool kept_value(const std::string &name, const environment &entries, const rules &how, std::string &value)
{
    if (has_default(name, how)) {
        value = replacement_for(name, entries, how);
        return true;
    }
    return name.size() <= NAME_LENGTH_MAX && find_value(name, entries, value) &&
           (how.empty_is_value || !value.empty()) && value.size() <= VALUE_LENGTH_MAX;
}

} // namespace

std::string expand_keeping(const std::string &text, const environment &entries, const rules &how)
{
    scanner state;
    std::string output;
    // What a placeholder being gathered would replace; whether its opener's
    // "{" waits for the "%" that starts its name; whether a NUL cut it;
    // whether the "}" after a replaced placeholder belongs to it.
    std::string held;
    bool brace_waits = false;
    bool cut_by_nul = false;
    bool swallow_closer = false;
    for (const std::string &chunk : split_chunks(text)) {
        std::size_t nul = chunk.find('\0');
        std::string chunk_text = chunk.substr(0, nul);
        for (std::size_t i = 0; i < chunk_text.size(); ++i) {
            char byte = chunk_text[i];
            char next = i + 1 < chunk_text.size() ? chunk_text[i + 1] : '\0';
            auto hold = [&](const std::string &bytes) { (cut_by_nul ? output : held) += bytes; };
            if (byte == '{' && next == '%') {
                state.open = true;
                if (state.gathering)
                    hold("{");
                else
                    brace_waits = true;
            } else if (byte == '%' && state.open && !state.gathering) {
                state.gathering = true;
                held = brace_waits ? "{%" : "%";
                brace_waits = false;
                cut_by_nul = false;
            } else if (byte == '%' && state.gathering) {
                std::string value;
                if (next == '}' && !cut_by_nul && kept_value(state.name, entries, how, value)) {
                    output += value;
                    swallow_closer = true;
                } else {
                    output += (cut_by_nul ? "" : held) + "%";
                }
                held.clear();
                state.gathering = false;
                state.name.clear();
            } else if (byte == '}' && (state.open || state.gathering)) {
                if (state.gathering)
                    output += cut_by_nul ? "" : held;
                if (!swallow_closer)
                    output += '}';
                swallow_closer = false;
                held.clear();
                state.gathering = false;
                state.name.clear();
                state.open = false;
            } else if (state.gathering) {
                state.name += byte;
                hold(std::string(1, byte));
            } else {
                output += byte;
            }
        }
        if (nul != std::string::npos) {
            if (state.gathering && !cut_by_nul)
                output += held;
            cut_by_nul = state.gathering;
            held.clear();
            output += chunk.substr(nul);
        }
    }
    if (state.gathering && !cut_by_nul)
        output += held;
    return output;
}

std::string expand(const std::string &text, const environment &entries, const rules &how)
{
    if (how.keep)
        return expand_keeping(text, entries, how);
    scanner state;
    std::string output;
    for (const std::string &chunk : split_chunks(text))
        output += expand_chunk(state, chunk, entries, how);
    return output;
}

// Gives the output due when a read fails after `offset` bytes. For "ab\ncd\n" and offset 5, the
// first chunk ends at 3 and is expanded, while the second ends at 6 and is not.
std::string expand_whole_chunks_before(const std::string &text, std::size_t offset, const environment &entries)
{
    scanner state;
    std::string output;
    std::size_t end = 0;
    for (const std::string &chunk : split_chunks(text)) {
        end += chunk.size();
        // A last piece with no line end is left out even when `offset` is the text's full size,
        // because more of its line might still have followed.
        bool whole = chunk.back() == '\n' || chunk.size() == CHUNK_LENGTH_MAX;
        if (end > offset || !whole)
            break;
        output += expand_chunk(state, chunk, entries);
    }
    return output;
}

namespace {

// Why `name` gets its marker, or None when it gets a value.
void judge(const std::string &name, const environment &entries, const rules &how, marker_reason &reason,
           std::size_t &value_length)
{
    std::string value;
    value_length = 0;
    if (name.empty())
        reason = marker_reason::EmptyName;
    else if (name.size() > NAME_LENGTH_MAX)
        reason = marker_reason::NameTooLong;
    else if (!find_value(name, entries, value))
        reason = name.find('=') != std::string::npos ? marker_reason::NameHasEquals : marker_reason::NotSet;
    else if (value.empty() && !how.empty_is_value)
        reason = marker_reason::EmptyValue;
    else if (value.size() > VALUE_LENGTH_MAX) {
        reason = marker_reason::ValueTooLong;
        value_length = value.size();
    } else
        reason = marker_reason::None;
}

// Collects the entries of a report, cutting the list at 100.
struct report_builder {
    strict_report report;
    // Names are told apart by their first 127 bytes and their length.
    std::set<std::pair<std::string, std::size_t>> names_seen;

    // Repeated names are dropped before the limit is applied, so they are neither listed nor
    // counted. Gaps are never merged. With 100 entries listed, a new name adds 1 to more_names and
    // a gap adds 1 to more_gaps.
    void add(strict_entry entry)
    {
        bool is_name = entry.gap == gap_kind::None;
        // The full length must be taken before the name is cut, or two long names with the same
        // first 127 bytes and different lengths would count as one.
        entry.name_length = entry.name.size();
        entry.name = entry.name.substr(0, NAME_LENGTH_MAX);
        if (is_name && !names_seen.insert({entry.name, entry.name_length}).second)
            return;
        if (report.listed.size() < 100)
            report.listed.push_back(entry);
        else if (is_name)
            ++report.more_names;
        else
            ++report.more_gaps;
    }
    void gap(gap_kind kind, std::size_t line, const std::string &name)
    {
        add({kind, marker_reason::None, 0, line, name, 0});
    }
};

} // namespace

strict_report report_strictly(const std::string &text, const environment &entries, const rules &how)
{
    std::vector<std::string> chunks = split_chunks(text);
    report_builder built;
    scanner state;
    std::size_t line = 1;
    std::size_t name_line = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::string &chunk = chunks[c];
        std::size_t nul = chunk.find('\0');
        std::string chunk_text = chunk.substr(0, nul);
        // A chunk cut inside a line, and the byte that the cut keeps from
        // its last byte's lookahead.
        bool cut = chunk.size() == CHUNK_LENGTH_MAX && chunk.back() != '\n' && c + 1 < chunks.size();
        char after_cut = cut && nul == std::string::npos ? chunks[c + 1][0] : '\0';
        for (std::size_t i = 0; i < chunk_text.size(); ++i) {
            char byte = chunk_text[i];
            char next = i + 1 < chunk_text.size() ? chunk_text[i + 1] : '\0';
            bool last = i + 1 == chunk_text.size();
            if (byte == '{' && next == '%') {
                state.open = true;
            } else if (byte == '%' && state.open && !state.gathering) {
                state.gathering = true;
                name_line = line;
                state.name.clear();
            } else if (byte == '%' && state.gathering) {
                if (next == '}') {
                    strict_entry entry{gap_kind::None, marker_reason::None, 0, name_line, state.name, 0};
                    judge(state.name, entries, how, entry.reason, entry.value_length);
                    // A placeholder with a default never lacks a value.
                    if (entry.reason != marker_reason::None && !has_default(state.name, how))
                        built.add(entry);
                } else {
                    built.gap(last && after_cut == '}' ? gap_kind::CloserSplit : gap_kind::PercentWithoutBrace,
                              name_line, state.name);
                }
                state.gathering = false;
                state.name.clear();
            } else if (byte == '}' && (state.open || state.gathering)) {
                if (state.gathering)
                    built.gap(state.name.empty() ? gap_kind::ClosedWithoutName : gap_kind::BraceInsideName, name_line,
                              state.name);
                state.gathering = false;
                state.name.clear();
                state.open = false;
            } else if (state.gathering) {
                state.name += byte;
            }
        }
        // Keeping text as written, a NUL is a gap only where it cuts a
        // placeholder: one being gathered, or one its copied bytes open.
        if (nul != std::string::npos && (!how.keep || state.gathering || chunk.find("{%", nul) != std::string::npos))
            built.gap(gap_kind::NulByte, line, "");
        else if (cut && chunk.back() == '{' && after_cut == '%')
            built.gap(gap_kind::OpenerSplit, line, state.gathering ? state.name : "");
        if (chunk.back() == '\n')
            ++line;
    }
    if (state.gathering)
        built.gap(gap_kind::OpenAtEnd, name_line, state.name);
    return built.report;
}

// Expands while reading, holding one chunk at a time, and returns false on a read, write or flush
// error.
bool expand_stream(std::FILE *input, std::FILE *output, const environment &entries)
{
    scanner state;
    std::string chunk;
    for (;;) {
        int byte = std::getc(input);
        if (byte != EOF)
            chunk += static_cast<char>(byte);
        // The end of input also ends a chunk, so a last line without a line end is expanded too.
        // An empty chunk is skipped, as when the input ends right after "\n".
        bool chunk_ends = byte == EOF || byte == '\n' || chunk.size() == CHUNK_LENGTH_MAX;
        if (chunk_ends && !chunk.empty()) {
            std::string expanded = expand_chunk(state, chunk, entries);
            if (std::fwrite(expanded.data(), 1, expanded.size(), output) != expanded.size())
                return false;
            chunk.clear();
        }
        if (byte == EOF)
            break;
    }
    // getc returns EOF both at the end and on an error, so ferror is needed to tell them apart.
    return !std::ferror(input) && std::fflush(output) == 0;
}

} // namespace reference
