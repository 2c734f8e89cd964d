// The variable lookup: a placeholder's name becomes the variable's value,
// or the visible marker "[%name%]" when there is no usable value.
#include <cstring>

#include "expand/environment.hpp"
#include "expand/expand.hpp"

namespace {

char value_buffer[VALUE_BUF_SIZE];

// Appends `text` at `length` in the value buffer; the marker always fits.
std::size_t put(std::size_t length, const char *text)
{
    std::size_t text_length = std::strlen(text);
    std::memcpy(value_buffer + length, text, text_length + 1);
    return length + text_length;
}

} // namespace

replacement resolve_placeholder(const char *name, std::size_t name_length)
{
    static_assert(2 + (NAME_BUF_SIZE - 1) + 3 + 2 < VALUE_BUF_SIZE, "the marker fits the value buffer");
    value_buffer[0] = '\0';
    // A name longer than the scanner keeps is not looked up by its first
    // characters: that could fetch a variable the template never named.
    bool whole_name = name_length < NAME_BUF_SIZE;
    // Windows leaves the buffer undefined when the value does not fit, so a
    // count that says so means no usable value, whatever the buffer holds.
    if (whole_name && GetEnvironmentVariableA(name, value_buffer, sizeof value_buffer) >= sizeof value_buffer)
        value_buffer[0] = '\0';
    if (value_buffer[0] != '\0')
        return {value_buffer, std::strlen(value_buffer)};
    std::size_t length = put(0, "[%");
    length = put(length, name);
    if (!whole_name)
        length = put(length, "...");
    length = put(length, "%]");
    return {value_buffer, length};
}
