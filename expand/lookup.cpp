// The variable lookup. Every placeholder comes through resolve_placeholder,
// which tells why a marker was given, so that checks above it can record it.
#include <cassert>
#include <cstring>

#include "expand/environment.hpp"
#include "expand/lookup.hpp"

namespace {

// Appends `length` bytes of `text` at `at` in `buffer`.
std::size_t put(char *buffer, std::size_t at, const char *text, std::size_t length)
{
    copy_bytes(buffer + at, text, length);
    return at + length;
}

} // namespace

replacement make_marker(lookup_context &lookup, const char *name, std::size_t name_length, marker_reason reason,
                        std::size_t value_length)
{
    static_assert(2 + (NAME_BUF_SIZE - 1) + 3 + 2 < VALUE_BUF_SIZE, "the marker fits the value buffer");
    bool whole_name = name_length < NAME_BUF_SIZE;
    char *text = lookup.value_buffer;
    std::size_t length = put(text, 0, "[%", 2);
    length = put(text, length, name, whole_name ? name_length : NAME_BUF_SIZE - 1);
    if (!whole_name)
        length = put(text, length, "...", 3);
    length = put(text, length, "%]", 2);
    text[length] = '\0';
    return {text, length, reason, value_length, sizeof lookup.value_buffer};
}

replacement resolve_placeholder(lookup_context &lookup, const char *name, std::size_t name_length, std::size_t readable)
{
    assert(readable == 0 || readable >= name_length);
    // A name longer than the scanner keeps is not looked up by its first
    // characters: that could fetch a variable the template never named.
    if (name_length == 0)
        return make_marker(lookup, name, name_length, marker_reason::EmptyName, 0);
    if (name_length >= NAME_BUF_SIZE)
        return make_marker(lookup, name, name_length, marker_reason::NameTooLong, 0);
    variable_value value = find_variable(*lookup.variables, name, name_length, readable, lookup.value_max);
    if (value.text == nullptr) {
        bool has_equals = std::memchr(name, '=', name_length) != nullptr;
        return make_marker(lookup, name, name_length, has_equals ? marker_reason::NameHasEquals : marker_reason::NotSet,
                           0);
    }
    if (value.length == 0 && !lookup.empty_is_value)
        return make_marker(lookup, name, name_length, marker_reason::EmptyValue, 0);
    if (value.length > lookup.value_max || value.readable < value.length)
        return make_marker(lookup, name, name_length,
                           value.not_utf16 ? marker_reason::ValueNotUtf16 : marker_reason::ValueTooLong, value.length);
    return {value.text, value.length, marker_reason::None, value.length, value.readable};
}
