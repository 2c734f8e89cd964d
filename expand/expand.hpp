// The placeholder scanner and the variable lookup: everything the front end
// needs to turn template text into expanded text.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "expand/bytes.hpp"
#include "expand/lookup.hpp"

// A chunk: at most 2047 characters, ending after its first line end, or after
// 2047 characters, or at end of input; with its terminating NUL it fits here.
inline constexpr std::size_t LINE_BUF_SIZE = 2048;

// Where expanded text goes. Text is appended to `buffer`; whenever it is full
// (and whenever its owner decides), `hand_on` takes the first `length` bytes
// away and empties it. A failed hand-on marks the sink failed, and every
// later append is dropped: the owner stops the run when it sees `failed`.
struct output_sink {
    char *buffer;
    std::size_t capacity;
    std::size_t length;
    bool (*hand_on)(output_sink &sink);
    void *context;
    bool failed;
};

// Appends what does not fit, handing on the buffer as it fills.
void sink_append_overflowing(output_sink &sink, const char *text, std::size_t length);

// A text up to this long, with at least this many bytes readable at it,
// moves into a sink in one fixed copy: in a template full of placeholders
// the lengths of values and of the runs between them change with no pattern
// that a decision on the length could follow.
inline constexpr std::size_t SINK_MOVE_WIDTH = 16;

// The one way text goes into a sink.
// Precondition: `readable` is 0, or at least `length`, and that many bytes
// at `text` may be read; with 0, only the text's own. A short text with
// sixteen readable bytes moves in one fixed copy, and the bytes it writes
// past the text are room of the buffer that the next append writes over.
inline void sink_append(output_sink &sink, const char *text, std::size_t length, std::size_t readable = 0)
{
    assert(readable == 0 || readable >= length);
    if (length <= SINK_MOVE_WIDTH && readable >= SINK_MOVE_WIDTH && sink.capacity - sink.length >= SINK_MOVE_WIDTH &&
        !sink.failed) {
        std::memcpy(sink.buffer + sink.length, text, SINK_MOVE_WIDTH);
        sink.length += length;
    } else if (length <= sink.capacity - sink.length && !sink.failed) {
        copy_bytes(sink.buffer + sink.length, text, length);
        sink.length += length;
    } else {
        sink_append_overflowing(sink, text, length);
    }
}

// Hands on whatever has collected; false if the sink has failed.
bool sink_flush(output_sink &sink);

// A run's checks on its lookups, and who hears the names of a run that
// lists them (expand/checks.hpp).
struct lookup_checks;
struct name_listener;

// What a run that keeps text as written holds of the placeholder being
// gathered: the bytes the rules would replace by its value, from its "{%"
// (or the "%" that began its name) on. Past a name that could be looked
// up, or once a NUL byte cuts the name, they have been copied as written
// already (`let_go`), and the placeholder can no longer be replaced.
struct kept_text {
    char held[NAME_BUF_SIZE + 8];
    std::size_t held_length;
    bool let_go;
};

// The run's context for resolving placeholders: the lookup's own (the
// variables and the value buffer), and the checks the run asked for. One
// per run, built by whoever drives the scanner, which also chooses, once,
// the scanner's entry that matches it.
struct expansion_context {
    lookup_context lookup;
    // Nullptr unless the run asked for checks, defaults or a list; only
    // expand_chunks_checked and expand_chunks_keeping read it.
    const lookup_checks *checks;
    // Placeholders may carry a default ("{%NAME:-TEXT%}").
    bool defaults;
    // Set for a run that lists names and expands nothing; `checks` is set
    // too, and only expand_chunks_checked reads it.
    const name_listener *listener;
    // Set for a run that keeps text as written; `checks` is set too, and
    // only expand_chunks_keeping and finish_keeping read it.
    kept_text *kept;
};

// A placeholder completed lately, by its name of 1 to 14 bytes: the sixteen
// bytes after its opener, zero after its closer, and its replacement: a
// value where the environment holds it, a marker copied here (`text` is
// then nullptr), since the lookup's buffer holds only the last one.
struct cached_placeholder {
    std::uint64_t key[2];
    const char *text;
    std::size_t length;
    std::size_t readable;
    char marker[32];
};

inline constexpr std::size_t PLACEHOLDER_CACHE_WAYS = 4;

// How many placeholders a run in a table in far memory looks ahead: each
// one's slot is asked for this many lookups before it is needed, and its
// variable half as many and one more, by when the slot's line has come
// (one fewer measured slower).
inline constexpr unsigned LOOKAHEAD_DEPTH = 16;

// The placeholders found ahead of the scan in the run at hand, whose slots
// have been asked for: a ring, the next one to be reached first. `stop` is
// nullptr outside a run that looks ahead.
struct placeholders_ahead {
    const char *cursor = nullptr;
    const char *stop = nullptr;
    std::size_t slots[LOOKAHEAD_DEPTH] = {};
    unsigned first = 0;
    unsigned count = 0;
};

// The scanner's state, kept across chunks for the whole run: states Text
// (neither flag), Opened (`open`) and Gathering (both flags). One per run:
// the cache holds what the run's context gave.
struct scan_state {
    bool open = false;
    bool gathering = false;
    // The name gathered so far, NUL-terminated; its first 127 characters.
    char name[NAME_BUF_SIZE] = {};
    // How many characters the name has, counting those that did not fit.
    std::size_t name_length = 0;
    // Text full of placeholders names the same few again and again: the
    // last few completed are replayed from here, without being gathered or
    // looked up. A run whose placeholders rarely repeat stops trying
    // (`cache_off`) after a few dozen.
    cached_placeholder cache[PLACEHOLDER_CACHE_WAYS] = {};
    unsigned cache_next = 0;
    unsigned cache_tries = 0;
    unsigned cache_hits = 0;
    bool cache_off = false;
    placeholders_ahead ahead;
};

// Where a line longer than a chunk is cut, neither side's lookahead crosses
// the cut: an opener ("{" then "%") or a closer ("%" then "}") whose two
// bytes lie on both sides of it is not seen as one. Whoever feeds the
// scanner a chunk at a time asks here what a cut hid, with `last` the
// chunk's last byte, `next` the first byte after it and `state` as the
// scan of the chunk left it.
enum class cut_gap { None, OpenerSplit, CloserSplit };

inline cut_gap gap_at_cut(const scan_state &state, char last, char next)
{
    if (last == '{' && next == '%')
        return cut_gap::OpenerSplit;
    // Opened after a final "%": that "%" abandoned a name.
    if (last == '%' && next == '}' && state.open && !state.gathering)
        return cut_gap::CloserSplit;
    return cut_gap::None;
}

// Whether a cut after `last` may hide an opener or a closer, whatever
// follows it.
inline bool cut_may_hide_gap(char last)
{
    return last == '{' || last == '%';
}

// The first byte in [from, stop) where a placeholder may begin, or stop.
inline const char *find_placeholder_start(const char *from, const char *stop)
{
    const void *brace = std::memchr(from, '{', static_cast<std::size_t>(stop - from));
    return brace != nullptr ? static_cast<const char *>(brace) : stop;
}

// Whether `byte` ends a line: where a chunk ends, and what the line
// numbers of a strict run's report count.
inline bool ends_line(char byte)
{
    return byte == '\n';
}

// How many lines end in the `length` bytes at `text` (line_ends.cpp: built
// for speed, where the chunk loop that counts is built for size).
std::size_t count_line_ends(const char *text, std::size_t length);

// Scans a run of consecutive whole chunks and appends their expansion to
// `output`. That gives the same result as scanning them one by one, since a
// line end never takes part in a lookahead. A NUL byte ends the text of the
// chunk it is in. Each completed placeholder is resolved by the lookup
// alone.
// Precondition: every chunk of the run but the last ends with its line end
// (no line of the run is longer than 2047 bytes, its line end included),
// which is what lets the scanner ignore where one chunk ends and the next
// begins. Callers carve runs at line ends.
void expand_chunks(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                   output_sink &output);
// The same, resolving each placeholder through `context.checks`, which is
// set: through resolve_defaulted when `context.defaults`, and, when
// `context.listener` is set, telling each completed name to it and writing
// nothing for it.
void expand_chunks_checked(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                           output_sink &output);

// The same for a run that keeps text as written: only a placeholder that
// gets a value (or a default) is replaced; every other byte, a NUL byte
// and the rest of its chunk included, is copied as it stands. Placeholders
// are resolved through resolve_kept with `context.checks`.
void expand_chunks_keeping(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                           output_sink &output);

// At the end of input, what a placeholder still open held goes out as
// written.
void finish_keeping(const scan_state &state, expansion_context &context, output_sink &output);

// One of the entries above, chosen once for the run by its context.
using chunk_expander = void (*)(scan_state &state, expansion_context &context, const char *text, std::size_t length,
                                output_sink &output);

// The entry that suits `context`.
inline chunk_expander expander_for(const expansion_context &context)
{
    if (context.listener == nullptr && context.kept != nullptr)
        return expand_chunks_keeping;
    return context.checks != nullptr ? expand_chunks_checked : expand_chunks;
}
