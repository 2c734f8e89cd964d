// The placeholder scanner and the variable lookup: everything the front end
// needs to turn template text into expanded text.
#pragma once

#include <cstddef>

// A chunk: at most 2047 characters, ending after its first line end, or after
// 2047 characters, or at end of input; with its terminating NUL it fits here.
inline constexpr std::size_t LINE_BUF_SIZE = 2048;
// The expansion of one chunk is handed on whenever this much has collected.
inline constexpr std::size_t OUT_BUF_SIZE = 4096;
// A placeholder's name: at most 127 characters kept, and its NUL.
inline constexpr std::size_t NAME_BUF_SIZE = 128;
// A replacement text: a value of at most 259 characters, or the marker.
inline constexpr std::size_t VALUE_BUF_SIZE = 260;

// Where expanded text goes. The scanner appends to `buffer`; whenever it is
// full (and whenever its owner decides), `hand_on` takes the first `length`
// bytes away and empties it. A failed hand-on marks the sink failed, and every
// later append is dropped: the owner stops the run when it sees `failed`.
struct output_sink {
    char *buffer;
    std::size_t capacity;
    std::size_t length;
    bool (*hand_on)(output_sink &sink);
    void *context;
    bool failed;
};

void sink_append(output_sink &sink, const char *text, std::size_t length);
// Hands on whatever has collected; false if the sink has failed.
bool sink_flush(output_sink &sink);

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

// Scans text made of whole chunks and appends its expansion to `output`.
// Usually that is one chunk; it may be several consecutive chunks as long as
// each of them but the last ends with its line end, which gives the same
// result as scanning them one by one (a line end never takes part in a
// lookahead). A NUL byte ends the text of the chunk it is in.
void expand_chunk(scan_state &state, const char *text, std::size_t length, output_sink &output);

// The text that replaces one completed placeholder. It lives in the lookup's
// value buffer and stays valid until the next call.
struct replacement {
    const char *text;
    std::size_t length;
};

// Looks up the variable named by the `name_length` bytes at `name` and gives
// its value, or the marker "[%", name, "%]" when it has no usable value. A
// name longer than 127 characters is never looked up: `name` then holds its
// first 127 characters, and the marker ends them with "...".
replacement resolve_placeholder(const char *name, std::size_t name_length);

// Tells the lookup which environment to answer from: "NAME=value" entries,
// ending with a null pointer (the process's own `environ`, normally). The
// entries must stay unchanged while they are in use.
void use_environment(const char *const *entries);
