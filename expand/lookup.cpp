// The variable lookup: a placeholder's name becomes the variable's value,
// or the visible marker "[%name%]" when there is no usable value.
#include <cstring>

#include "expand/environment.hpp"
#include "expand/expand.hpp"

namespace {

char value_buffer[VALUE_BUF_SIZE];

// The variable's value when it is usable: set, not empty, and short enough
// for the value buffer; otherwise an empty text.
replacement usable_value(const char *name, std::size_t name_length)
{
#ifdef _WIN32
    char terminated_name[NAME_BUF_SIZE];
    std::memcpy(terminated_name, name, name_length);
    terminated_name[name_length] = '\0';
    // The call leaves the buffer as it was when the variable is not set, so
    // it starts empty; and Windows leaves it undefined when the value does
    // not fit, so a count that says so means no usable value, whatever the
    // buffer holds.
    value_buffer[0] = '\0';
    unsigned long length = GetEnvironmentVariableA(terminated_name, value_buffer, sizeof value_buffer);
    if (length >= sizeof value_buffer || value_buffer[0] == '\0')
        return {value_buffer, 0};
    return {value_buffer, std::strlen(value_buffer)};
#else
    // Straight from the environment: the value never changes during a run,
    // so it need not be copied into the value buffer first.
    std::size_t value_length = 0;
    const char *value = find_variable(name, name_length, value_length);
    if (value == nullptr || value_length >= VALUE_BUF_SIZE)
        return {value_buffer, 0};
    return {value, value_length};
#endif
}

// Appends `length` bytes of `text` at `at` in the value buffer.
std::size_t put(std::size_t at, const char *text, std::size_t length)
{
    std::memcpy(value_buffer + at, text, length);
    return at + length;
}

// The marker for a name that has no usable value: "[%", the name, "%]"; a
// name longer than the scanner keeps shows its first characters and "...".
replacement marker(const char *name, std::size_t name_length)
{
    static_assert(2 + (NAME_BUF_SIZE - 1) + 3 + 2 < VALUE_BUF_SIZE, "the marker fits the value buffer");
    bool whole_name = name_length < NAME_BUF_SIZE;
    std::size_t length = put(0, "[%", 2);
    length = put(length, name, whole_name ? name_length : NAME_BUF_SIZE - 1);
    if (!whole_name)
        length = put(length, "...", 3);
    length = put(length, "%]", 2);
    value_buffer[length] = '\0';
    return {value_buffer, length};
}

} // namespace

replacement resolve_placeholder(const char *name, std::size_t name_length)
{
    // A name longer than the scanner keeps is not looked up by its first
    // characters: that could fetch a variable the template never named.
    if (name_length < NAME_BUF_SIZE) {
        replacement value = usable_value(name, name_length);
        if (value.length > 0)
            return value;
    }
    return marker(name, name_length);
}

replacement resolve_placeholder_in_place(const char *name, std::size_t name_length)
{
#ifndef _WIN32
    // The same answers as resolve_placeholder, with the name read in fixed
    // words and, when there is no usable value, no second lookup on the way
    // to the marker.
    if (name_length < NAME_BUF_SIZE) {
        std::size_t value_length = 0;
        const char *value = find_variable_in_place(name, name_length, value_length);
        if (value != nullptr && value_length > 0 && value_length < VALUE_BUF_SIZE)
            return {value, value_length};
        return marker(name, name_length);
    }
#endif
    return resolve_placeholder(name, name_length);
}
