// The variable lookup: a placeholder's name becomes the variable's value,
// or the visible marker "[%name%]" when there is no usable value. Every
// placeholder comes through resolve_placeholder, which tells why a marker
// was given, so that a policy about markers can be added here.
#include <cstring>

#include "expand/environment.hpp"
#include "expand/expand.hpp"

namespace {

// "[%", the name, "%]"; a name longer than is ever looked up shows its first
// characters and "...".
replacement marker(environment &variables, const char *name, std::size_t name_length, marker_reason reason,
                   std::size_t value_length)
{
    static_assert(2 + (NAME_BUF_SIZE - 1) + 3 + 2 < VALUE_BUF_SIZE, "the marker fits the value buffer");
    bool whole_name = name_length < NAME_BUF_SIZE;
    std::size_t shown = whole_name ? name_length : NAME_BUF_SIZE - 1;
    char *text = variables.value_buffer;
    std::size_t length = 0;
    std::memcpy(text, "[%", 2);
    length += 2;
    std::memcpy(text + length, name, shown);
    length += shown;
    if (!whole_name) {
        std::memcpy(text + length, "...", 3);
        length += 3;
    }
    std::memcpy(text + length, "%]", 3);
    length += 2;
    return {text, length, reason, value_length};
}

} // namespace

replacement resolve_placeholder(environment &variables, const char *name, std::size_t name_length)
{
    // A name longer than the scanner keeps is not looked up by its first
    // characters: that could fetch a variable the template never named.
    if (name_length == 0)
        return marker(variables, name, name_length, marker_reason::EmptyName, 0);
    if (name_length >= NAME_BUF_SIZE)
        return marker(variables, name, name_length, marker_reason::NameTooLong, 0);
    std::size_t value_length = 0;
    const char *value = find_variable(variables, name, name_length, value_length);
    if (value == nullptr) {
        bool has_equals = std::memchr(name, '=', name_length) != nullptr;
        return marker(variables, name, name_length, has_equals ? marker_reason::NameHasEquals : marker_reason::NotSet,
                      0);
    }
    if (value_length == 0)
        return marker(variables, name, name_length, marker_reason::EmptyValue, 0);
    if (value_length >= VALUE_BUF_SIZE)
        return marker(variables, name, name_length, marker_reason::ValueTooLong, value_length);
    return {value, value_length, marker_reason::None, value_length};
}
