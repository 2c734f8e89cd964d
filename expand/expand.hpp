// The placeholder scanner and the variable lookup: everything the front end
// needs to turn template text into expanded text.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>

#include "expand/bytes.hpp"

// A chunk: at most 2047 characters, ending after its first line end, or after
// 2047 characters, or at end of input; with its terminating NUL it fits here.
inline constexpr std::size_t LINE_BUF_SIZE = 2048;
// A placeholder's name: at most 127 characters kept, and its NUL.
inline constexpr std::size_t NAME_BUF_SIZE = 128;
// A replacement text: a value of at most 259 characters, or the marker.
inline constexpr std::size_t VALUE_BUF_SIZE = 260;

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

// The one way text goes into a sink; `readable` bytes at `text` may be read,
// when more than the text's own.
inline void sink_append(output_sink &sink, const char *text, std::size_t length, std::size_t readable = 0)
{
    if (length <= SINK_MOVE_WIDTH && readable >= SINK_MOVE_WIDTH && sink.capacity - sink.length >= SINK_MOVE_WIDTH &&
        !sink.failed) {
        // The bytes written past the text are room of the buffer that the
        // next append writes over.
        assert(readable >= SINK_MOVE_WIDTH && sink.length + SINK_MOVE_WIDTH <= sink.capacity);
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

// The variables that placeholders are looked up in (expand/environment.hpp).
struct environment;

// The scanner's state, kept across chunks for the whole run: states Text
// (neither flag), Opened (`open`) and Gathering (both flags).
struct scan_state {
    bool open = false;
    bool gathering = false;
    // The name gathered so far, NUL-terminated; its first 127 characters.
    char name[NAME_BUF_SIZE] = {};
    // How many characters the name has, counting those that did not fit.
    std::size_t name_length = 0;
};

// Scans a run of consecutive whole chunks, each of them but the last ending
// with its line end, and appends their expansion to `output`. That gives the
// same result as scanning them one by one, since a line end never takes part
// in a lookahead. A NUL byte ends the text of the chunk it is in.
void expand_chunks(scan_state &state, environment &variables, const char *text, std::size_t length,
                   output_sink &output);

// Scans one chunk.
inline void expand_chunk(scan_state &state, environment &variables, const char *text, std::size_t length,
                         output_sink &output)
{
    expand_chunks(state, variables, text, length, output);
}

// Why a placeholder got the marker instead of a value.
enum class marker_reason : unsigned char {
    None,
    NotSet,
    EmptyValue,
    // The value has 260 bytes or more; its length is in `value_length`.
    ValueTooLong,
    NameTooLong,
    NameHasEquals,
    EmptyName,
    // The allow-list does not name it: it is never looked up.
    NotAllowed,
};

// The text that replaces one completed placeholder. A marker lives in the
// environment's value buffer and stays valid until the next lookup.
struct replacement {
    const char *text;
    std::size_t length;
    marker_reason reason;
    std::size_t value_length;
    // How many bytes at `text` may be read, at least `length`.
    std::size_t readable;
};

// Looks up the variable named by the `name_length` bytes at `name` and gives
// its value, or the marker "[%", name, "%]" when it has no usable value. A
// name longer than 127 characters is never looked up: only its first 127
// characters need be readable, and the marker ends them with "...".
// `readable` bytes at `name` may be read, when more than the name's own.
replacement resolve_placeholder(environment &variables, const char *name, std::size_t name_length,
                                std::size_t readable = 0);
