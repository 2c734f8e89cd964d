// The placeholder scanner. Plain text is copied in whole runs found with
// memchr; only "{", "%", "}" and NUL stop it. The rules, in the order they
// apply to a character:
//   1. "{" followed by "%": the opener; the "{" is dropped and the "%" is
//      seen again as the next character.
//   2. "%" after an opener, not gathering: a name starts; the "%" is dropped.
//   3. "%" while gathering: followed by "}" the placeholder is complete and
//      its replacement is written; otherwise the name is abandoned. The "%"
//      is dropped either way.
//   4. "}": an unfinished name is abandoned; after an opener the "}" closes
//      it and is dropped, otherwise it is ordinary text.
//   5. Any other character while gathering joins the name.
//   6. Anything else is copied.
// A character's lookahead is the next byte of its chunk; the last byte of a
// chunk has none.
#include <cstring>

#include "expand/expand.hpp"

namespace {

constexpr char OPENING_BRACE = '{';
constexpr char PERCENT = '%';
constexpr char CLOSING_BRACE = '}';

// The byte after `at`, or NUL when `at` is the last byte of the text.
char next_byte(const char *at, const char *stop)
{
    return at + 1 < stop ? at[1] : '\0';
}

bool is_special(char byte)
{
    return byte == OPENING_BRACE || byte == PERCENT || byte == CLOSING_BRACE;
}

// The first "{", "%" or "}" in [from, stop), or stop.
const char *find_special(const char *from, const char *stop)
{
    while (from < stop && !is_special(*from))
        ++from;
    return from;
}

void gather(scan_state &state, const char *text, std::size_t length)
{
    constexpr std::size_t name_room = NAME_BUF_SIZE - 1;
    if (state.name_length < name_room) {
        std::size_t kept = length < name_room - state.name_length ? length : name_room - state.name_length;
        std::memcpy(state.name + state.name_length, text, kept);
        state.name[state.name_length + kept] = '\0';
    }
    state.name_length += length;
}

void forget_name(scan_state &state)
{
    state.gathering = false;
    state.name[0] = '\0';
    state.name_length = 0;
}

void complete_placeholder(scan_state &state, output_sink &output)
{
    replacement value = resolve_placeholder(state.name, state.name_length);
    sink_append(output, value.text, value.length);
    forget_name(state);
}

// State Text: copies up to the next opener and enters Opened.
const char *scan_text(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    const char *run = from;
    for (;;) {
        auto brace = static_cast<const char *>(std::memchr(from, OPENING_BRACE, stop - from));
        if (brace == nullptr) {
            sink_append(output, run, stop - run);
            return stop;
        }
        if (next_byte(brace, stop) == PERCENT) {
            sink_append(output, run, brace - run);
            state.open = true;
            return brace + 1;
        }
        from = brace + 1;
    }
}

// State Opened: copies ordinary text; "%" starts a name, "}" closes.
const char *scan_opened(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    const char *special = find_special(from, stop);
    sink_append(output, from, special - from);
    if (special == stop)
        return stop;
    switch (*special) {
    case OPENING_BRACE:
        if (next_byte(special, stop) != PERCENT)
            sink_append(output, special, 1);
        break;
    case PERCENT:
        state.gathering = true;
        break;
    default:
        state.open = false;
        break;
    }
    return special + 1;
}

// State Gathering: collects the name up to the "%}" that completes it.
const char *scan_gathering(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    const char *special = find_special(from, stop);
    gather(state, from, special - from);
    if (special == stop)
        return stop;
    switch (*special) {
    case OPENING_BRACE:
        if (next_byte(special, stop) != PERCENT)
            gather(state, special, 1);
        break;
    case PERCENT:
        if (next_byte(special, stop) == CLOSING_BRACE)
            complete_placeholder(state, output);
        else
            forget_name(state);
        break;
    default:
        forget_name(state);
        state.open = false;
        break;
    }
    return special + 1;
}

// Scans [from, stop), text without NUL bytes in which no lookahead may pass
// stop.
void scan_span(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    while (from < stop) {
        if (!state.open)
            from = scan_text(state, from, stop, output);
        else if (!state.gathering)
            from = scan_opened(state, from, stop, output);
        else
            from = scan_gathering(state, from, stop, output);
    }
}

} // namespace

void expand_chunk(scan_state &state, const char *text, std::size_t length, output_sink &output)
{
    const char *end = text + length;
    while (text < end) {
        auto nul = static_cast<const char *>(std::memchr(text, '\0', end - text));
        const char *stop = nul != nullptr ? nul : end;
        scan_span(state, text, stop, output);
        if (nul == nullptr)
            return;
        // The NUL ends its chunk's text; the next chunk starts after the
        // chunk's line end, if it has one.
        auto line_end = static_cast<const char *>(std::memchr(nul, '\n', end - nul));
        text = line_end != nullptr ? line_end + 1 : end;
    }
}

void sink_append(output_sink &sink, const char *text, std::size_t length)
{
    if (sink.failed)
        return;
    while (length > sink.capacity - sink.length) {
        std::size_t room = sink.capacity - sink.length;
        std::memcpy(sink.buffer + sink.length, text, room);
        sink.length = sink.capacity;
        text += room;
        length -= room;
        if (!sink.hand_on(sink)) {
            sink.failed = true;
            return;
        }
    }
    std::memcpy(sink.buffer + sink.length, text, length);
    sink.length += length;
}

bool sink_flush(output_sink &sink)
{
    if (sink.failed)
        return false;
    if (sink.length > 0 && !sink.hand_on(sink))
        sink.failed = true;
    return !sink.failed;
}
