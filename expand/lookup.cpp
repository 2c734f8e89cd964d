// The variable lookup: a placeholder's name becomes the variable's value,
// or the visible marker "[%name%]" when there is no usable value. Every
// placeholder comes through resolve_placeholder, which tells why a marker
// was given, and hands it to the run's checks when it has any.
#include <cstring>

#include "expand/checks.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"

namespace {

// Appends `length` bytes of `text` at `at` in `buffer`.
std::size_t put(char *buffer, std::size_t at, const char *text, std::size_t length)
{
    std::memcpy(buffer + at, text, length);
    return at + length;
}

} // namespace

replacement marker(environment &variables, const char *name, std::size_t name_length, marker_reason reason,
                   std::size_t value_length)
{
    static_assert(2 + (NAME_BUF_SIZE - 1) + 3 + 2 < VALUE_BUF_SIZE, "the marker fits the value buffer");
    bool whole_name = name_length < NAME_BUF_SIZE;
    char *text = variables.value_buffer;
    std::size_t length = put(text, 0, "[%", 2);
    length = put(text, length, name, whole_name ? name_length : NAME_BUF_SIZE - 1);
    if (!whole_name)
        length = put(text, length, "...", 3);
    length = put(text, length, "%]", 2);
    text[length] = '\0';
    return {text, length, reason, value_length, sizeof variables.value_buffer};
}

replacement resolve_unchecked(environment &variables, const char *name, std::size_t name_length, std::size_t readable)
{
    // A name longer than the scanner keeps is not looked up by its first
    // characters: that could fetch a variable the template never named.
    if (name_length == 0)
        return marker(variables, name, name_length, marker_reason::EmptyName, 0);
    if (name_length >= NAME_BUF_SIZE)
        return marker(variables, name, name_length, marker_reason::NameTooLong, 0);
    variable_value value = find_variable(variables, name, name_length, readable);
    if (value.text == nullptr) {
        bool has_equals = std::memchr(name, '=', name_length) != nullptr;
        return marker(variables, name, name_length, has_equals ? marker_reason::NameHasEquals : marker_reason::NotSet,
                      0);
    }
    if (value.length == 0)
        return marker(variables, name, name_length, marker_reason::EmptyValue, 0);
    if (value.length >= VALUE_BUF_SIZE)
        return marker(variables, name, name_length, marker_reason::ValueTooLong, value.length);
    return {value.text, value.length, marker_reason::None, value.length, value.readable};
}

replacement resolve_placeholder(environment &variables, const char *name, std::size_t name_length, std::size_t readable)
{
    if (variables.checks != nullptr)
        return resolve_checked(variables, name, name_length, readable);
    return resolve_unchecked(variables, name, name_length, readable);
}
