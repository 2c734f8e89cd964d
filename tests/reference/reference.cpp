#include "tests/reference/reference.hpp"

namespace reference {

namespace {

constexpr std::size_t CHUNK_LENGTH_MAX = 2047;
constexpr std::size_t NAME_LENGTH_MAX = 127;
constexpr std::size_t VALUE_LENGTH_MAX = 259;

// The value of `name`, or false when no entry sets it.
bool find_value(const std::string &name, const environment &entries, std::string &value)
{
    if (name.empty() || name.find('=') != std::string::npos)
        return false;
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

std::string replacement_for(const std::string &name, const environment &entries)
{
    if (name.size() > NAME_LENGTH_MAX)
        return "[%" + name.substr(0, NAME_LENGTH_MAX) + "...%]";
    std::string value;
    if (find_value(name, entries, value) && !value.empty() && value.size() <= VALUE_LENGTH_MAX)
        return value;
    return "[%" + name + "%]";
}

std::string expand_chunk(scanner &state, const std::string &chunk, const environment &entries)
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
                output += replacement_for(state.name, entries);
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

std::string expand(const std::string &text, const environment &entries)
{
    scanner state;
    std::string output;
    for (const std::string &chunk : split_chunks(text))
        output += expand_chunk(state, chunk, entries);
    return output;
}

std::string expand_whole_chunks_before(const std::string &text, std::size_t offset, const environment &entries)
{
    scanner state;
    std::string output;
    std::size_t end = 0;
    for (const std::string &chunk : split_chunks(text)) {
        end += chunk.size();
        bool whole = chunk.back() == '\n' || chunk.size() == CHUNK_LENGTH_MAX;
        if (end > offset || !whole)
            break;
        output += expand_chunk(state, chunk, entries);
    }
    return output;
}

bool expand_stream(std::FILE *input, std::FILE *output, const environment &entries)
{
    scanner state;
    std::string chunk;
    for (;;) {
        int byte = std::getc(input);
        if (byte != EOF)
            chunk += static_cast<char>(byte);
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
    return !std::ferror(input) && std::fflush(output) == 0;
}

} // namespace reference
