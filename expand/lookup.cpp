// The variable lookup: a placeholder's name becomes the variable's value,
// or the visible marker "[%name%]" when there is no usable value. Every
// placeholder comes through resolve_placeholder, which tells why a marker
// was given; a run's checks (an allow-list, a record of the markers given)
// are applied here too.
#include <cstring>

#include "expand/allow_list.hpp"
#include "expand/environment.hpp"
#include "expand/expand.hpp"
#include "expand/missing_record.hpp"

namespace {

// Appends `length` bytes of `text` at `at` in `buffer`.
std::size_t put(char *buffer, std::size_t at, const char *text, std::size_t length)
{
    std::memcpy(buffer + at, text, length);
    return at + length;
}

// "[%", the name, "%]"; a name longer than is ever looked up shows its first
// characters and "...".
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
    return {text, length, reason, value_length};
}

// The lookup as it is without checks.
replacement resolve_unchecked(environment &variables, const char *name, std::size_t name_length)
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

// A name that the allow-list does not name is never looked up. The empty
// name, a name too long to be looked up and one holding "=" keep their own
// reasons, which say more than that the list leaves them out.
replacement resolve_checked(environment &variables, const char *name, std::size_t name_length)
{
    const lookup_checks &checks = *variables.checks;
    replacement value{};
    if (checks.allow != nullptr && name_length > 0 && name_length < NAME_BUF_SIZE &&
        !name_allowed(*checks.allow, name, name_length)) {
        bool has_equals = std::memchr(name, '=', name_length) != nullptr;
        value = marker(variables, name, name_length,
                       has_equals ? marker_reason::NameHasEquals : marker_reason::NotAllowed, 0);
    } else {
        value = resolve_unchecked(variables, name, name_length);
    }
    if (value.reason != marker_reason::None && checks.missing != nullptr)
        record_missing(*checks.missing, name, name_length, value.reason, value.value_length);
    return value;
}

} // namespace

replacement resolve_placeholder(environment &variables, const char *name, std::size_t name_length)
{
    if (variables.checks != nullptr)
        return resolve_checked(variables, name, name_length);
    return resolve_unchecked(variables, name, name_length);
}
