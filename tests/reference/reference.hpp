// A reference expander for the tests: the placeholder rules applied one byte
// at a time, exactly as they are stated, with no fast paths and no fixed
// buffers, so that it is plainly right and the product can be held against
// it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace reference {

// "NAME=value" entries, as the process environment holds them; the first
// entry of a name is the one that counts.
using environment = std::vector<std::string>;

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
std::string replacement_for(const std::string &name, const environment &entries);

// Applies the rules to one chunk, whose text ends at its first NUL byte.
std::string expand_chunk(scanner &state, const std::string &chunk, const environment &entries);

// The whole expansion of a template.
std::string expand(const std::string &text, const environment &entries);

// The expansion of the whole chunks of `text` that end at or before
// `offset`: what a run must have written when its read fails there.
std::string expand_whole_chunks_before(const std::string &text, std::size_t offset, const environment &entries);

// Streams `input` to `output` chunk by chunk; false if either stream failed.
bool expand_stream(std::FILE *input, std::FILE *output, const environment &entries);

} // namespace reference
