// The placeholder scanner. Plain text is copied in whole runs; only "{",
// "%", "}" and NUL stop it, and they are searched for many bytes at a time.
// A placeholder written whole, "{%NAME%}", is replaced in one step; anything
// else goes through the rules one character at a time. The rules, in the
// order they apply to a character:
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
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "expand/environment.hpp"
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

// The first "{", "%" or "}" in [from, stop), or stop. Names and the text
// after an abandoned opener are short or long with no pattern a branch
// predictor could learn, so sixteen bytes are tested at once where the
// processor can: the loop then ends by one decision, not one per byte.
const char *find_special(const char *from, const char *stop)
{
#ifdef __SSE2__
    const __m128i opening = _mm_set1_epi8(OPENING_BRACE);
    const __m128i percent = _mm_set1_epi8(PERCENT);
    const __m128i closing = _mm_set1_epi8(CLOSING_BRACE);
    while (stop - from >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, opening), _mm_cmpeq_epi8(bytes, percent)),
                                    _mm_cmpeq_epi8(bytes, closing));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0)
            return from + __builtin_ctz(mask);
        from += 16;
    }
#endif
    while (from < stop && !is_special(*from))
        ++from;
    return from;
}

// Copies a few bytes, as most names are: lengths up to sixteen in two
// overlapping words, each a single load and store. Left to itself the
// compiler copies a name with a string instruction whose start-up costs more
// than the copy, and the lookup then reads the name back in the same words.
void copy_short(char *to, const char *from, std::size_t length)
{
    if (length >= 8 && length <= 16) {
        std::uint64_t first;
        std::uint64_t last;
        std::memcpy(&first, from, 8);
        std::memcpy(&last, from + length - 8, 8);
        std::memcpy(to, &first, 8);
        std::memcpy(to + length - 8, &last, 8);
    } else if (length >= 4 && length < 8) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, from, 4);
        std::memcpy(&last, from + length - 4, 4);
        std::memcpy(to, &first, 4);
        std::memcpy(to + length - 4, &last, 4);
    } else if (length < 4) {
        for (std::size_t i = 0; i < length; ++i)
            to[i] = from[i];
    } else {
        std::memcpy(to, from, length);
    }
}

// The first `byte` in [from, stop), or nullptr. Where placeholders, NUL
// bytes or line ends are close together the next one is usually within
// sixteen bytes, and a library call would cost more than finding it here.
const char *find_byte(const char *from, const char *stop, char byte)
{
#ifdef __SSE2__
    if (stop - from >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte))));
        if (mask != 0)
            return from + __builtin_ctz(mask);
        from += 16;
    } else {
        for (; from < stop; ++from)
            if (*from == byte)
                return from;
        return nullptr;
    }
#endif
    return static_cast<const char *>(std::memchr(from, byte, stop - from));
}

// Appends to the sink; the short texts that most runs between placeholders
// and most values are, are copied here without a library call.
inline void append(output_sink &output, const char *text, std::size_t length)
{
    if (length <= 16 && length <= output.capacity - output.length && !output.failed) {
        copy_short(output.buffer + output.length, text, length);
        output.length += length;
    } else {
        sink_append(output, text, length);
    }
}

// Appends a text of at most NAME_READ_WIDTH bytes that may be read that far
// (`readable` bytes from `text`): one fixed move of sixteen bytes, whatever
// the length, when the sink has room for all sixteen; what lies past the
// text is overwritten by the next append or never handed on.
inline void append_readable(output_sink &output, const char *text, std::size_t length, std::size_t readable)
{
    if (length <= NAME_READ_WIDTH && readable >= NAME_READ_WIDTH &&
        output.capacity - output.length >= NAME_READ_WIDTH && !output.failed) {
        std::memcpy(output.buffer + output.length, text, NAME_READ_WIDTH);
        output.length += length;
    } else {
        append(output, text, length);
    }
}

void gather(scan_state &state, const char *text, std::size_t length)
{
    constexpr std::size_t name_room = NAME_BUF_SIZE - 1;
    if (state.name_length < name_room) {
        std::size_t kept = length < name_room - state.name_length ? length : name_room - state.name_length;
        copy_short(state.name + state.name_length, text, kept);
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
    append(output, value.text, value.length);
    forget_name(state);
}

// A placeholder written whole, "{%" at `opener`, then a name free of "{",
// "%" and "}", then "%}", all before `stop`: the rules take it through
// Opened and Gathering and back to Text with nothing but the lookup on the
// way, so it is replaced at once. Returns the end of the placeholder, or
// nullptr when it is not written whole and the rules must go one by one.
// Either way the text from `run` up to the opener is appended first.
const char *take_whole_placeholder(const char *run, const char *opener, const char *stop, output_sink &output)
{
    const char *name = opener + 2;
    const char *name_end = find_special(name, stop);
    auto length = static_cast<std::size_t>(name_end - name);
    if (name_end == stop || *name_end != PERCENT || next_byte(name_end, stop) != CLOSING_BRACE ||
        length >= NAME_BUF_SIZE) {
        append(output, run, opener - run);
        return nullptr;
    }
    // From Text the name starts empty, and a name that fits needs none of
    // the bookkeeping of one gathered in pieces: it is looked up where it
    // stands in the chunk.
    append_readable(output, run, opener - run, stop - run);
    replacement value = stop - name >= static_cast<std::ptrdiff_t>(NAME_READ_WIDTH)
                            ? resolve_placeholder_in_place(name, length)
                            : resolve_placeholder(name, length);
    append_readable(output, value.text, value.length, NAME_READ_WIDTH);
    return name_end + 2;
}

// State Text: copies up to the next opener and enters Opened.
const char *scan_text(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    const char *run = from;
    for (;;) {
        const char *brace = find_byte(from, stop, OPENING_BRACE);
        if (brace == nullptr) {
            append(output, run, stop - run);
            return stop;
        }
        if (next_byte(brace, stop) == PERCENT) {
            const char *after = take_whole_placeholder(run, brace, stop, output);
            if (after == nullptr) {
                state.open = true;
                return brace + 1;
            }
            from = run = after;
            continue;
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

// After an opener, "{%" followed by "{" changes nothing but the gathering
// flag: the "{" is dropped, and the "%" starts a name in Opened and abandons
// the name in Gathering, its lookahead being a "{", not a "}". Eight such
// pairs leave the flag as it was, with the name empty. A run of openers is
// the costliest text there is for the rules one character at a time, and is
// crossed here sixteen bytes at a time.
const char *cross_openers(scan_state &state, const char *from, const char *stop)
{
    static constexpr char eight_openers[] = "{%{%{%{%{%{%{%{%";
    const char *start = from;
    while (stop - from > 16 && std::memcmp(from, eight_openers, 16) == 0 && from[16] == OPENING_BRACE)
        from += 16;
    if (from != start && state.gathering) {
        forget_name(state);
        state.gathering = true;
    }
    return from;
}

// Scans [from, stop), text without NUL bytes in which no lookahead may pass
// stop.
void scan_span(scan_state &state, const char *from, const char *stop, output_sink &output)
{
    while (from < stop) {
        if (state.open && *from == OPENING_BRACE) {
            from = cross_openers(state, from, stop);
            if (from == stop)
                break;
        }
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
        const char *nul = find_byte(text, end, '\0');
        const char *stop = nul != nullptr ? nul : end;
        scan_span(state, text, stop, output);
        if (nul == nullptr)
            return;
        // The NUL ends its chunk's text; the next chunk starts after the
        // chunk's line end, if it has one.
        const char *line_end = find_byte(nul, end, '\n');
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
