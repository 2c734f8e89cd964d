// A reference expander for the tests: the placeholder rules applied one byte
// at a time, exactly as they are stated, with no fast paths and no fixed
// buffers, so that it is plainly right and the product can be held against
// it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "expand/missing_record.hpp"

namespace reference {

// "NAME=value" entries, as the process environment holds them; the first
// entry of a name is the one that counts.
using environment = std::vector<std::string>;

// What a run adds to the rules.
struct rules {
    // "{%NAME:-TEXT%}" gives TEXT when NAME has no usable value.
    bool defaults = false;
    // An empty value is used as empty text (not for a placeholder with a
    // default).
    bool empty_is_value = false;
    // Every byte not replaced by a value is copied as written.
    bool keep = false;
};

// The state that the rules keep across chunks.
struct scanner {
    bool open = false;
    bool gathering = false;
    std::string name;
};

// Splits text as a line-oriented reader does: a chunk ends after its first
// line end, or after 2047 bytes, or at the end of the text.
std::vector<std::string> split_chunks(const std::string &text);

// The text that replaces the placeholder `name`: the value when it is set,
// not empty and at most 259 bytes; the marker "[%", name, "%]" otherwise.
// A name longer than 127 bytes is never looked up, and its marker keeps its
// first 127 bytes followed by "...".
// With defaults, a name "NAME:-TEXT" of at most 127 bytes (split at its
// first ":-") gives NAME's value when it is usable, else TEXT.
std::string replacement_for(const std::string &name, const environment &entries, const rules &how = {});

// Applies the rules to one chunk, whose text ends at its first NUL byte.
std::string expand_chunk(scanner &state, const std::string &chunk, const environment &entries, const rules &how = {});

// The whole expansion of a template that keeps text as written: the rules
// applied byte by byte as for expand_chunk, with each byte they drop, or
// turn into a marker, copied instead, unless it belongs to a placeholder
// replaced by a value; a NUL byte and the rest of its chunk are copied, and
// a placeholder that a NUL cut is never replaced.
std::string expand_keeping(const std::string &text, const environment &entries, const rules &how);

// The whole expansion of a template.
std::string expand(const std::string &text, const environment &entries, const rules &how = {});

// The expansion of the whole chunks of `text` that end at or before
// `offset`: what a run must have written when its read fails there.
std::string expand_whole_chunks_before(const std::string &text, std::size_t offset, const environment &entries);

// One line of a strict run's report: a name without a usable value at its
// first place, or a gap, with the name gathered so far (its first 127
// bytes) and its full length.
struct strict_entry {
    gap_kind gap;
    marker_reason reason;
    std::size_t value_length;
    std::size_t line;
    std::string name;
    std::size_t name_length;
    bool operator==(const strict_entry &other) const
    {
        return gap == other.gap && reason == other.reason && value_length == other.value_length && line == other.line &&
               name == other.name && name_length == other.name_length;
    }
};

// What a strict run reports: the first 100 entries in the order they
// appeared, then the count of the distinct names and of the gaps after them.
struct strict_report {
    std::vector<strict_entry> listed;
    std::size_t more_names = 0;
    std::size_t more_gaps = 0;
    bool operator==(const strict_report &other) const
    {
        return listed == other.listed && more_names == other.more_names && more_gaps == other.more_gaps;
    }
};

// The report of a strict run over `text`: every place where the rules drop
// or leave template text, and every distinct name without a usable value.
strict_report report_strictly(const std::string &text, const environment &entries, const rules &how = {});

// Streams `input` to `output` chunk by chunk; false if either stream failed.
bool expand_stream(std::FILE *input, std::FILE *output, const environment &entries);

} // namespace reference
