// The environment on Windows: the system's own wide call answers every
// lookup, with the system's rules for matching names, so nothing is
// indexed. Names are taken as the UTF-8 the template holds and values
// given in UTF-8, as the system holds them in UTF-16, whatever the code
// page.
#include <windows.h>

#include <cstring>

#include "expand/environment.hpp"
#include "expand/utf16.hpp"

void load_process_environment(environment & /*variables*/) {}

variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t /*readable*/,
                             std::size_t /*value_max*/)
{
    // Windows keeps entries such as "=C:=C:\\work" that no name with "="
    // may reach; a name that is not UTF-8 names no variable.
    if (std::memchr(name, '=', length) != nullptr)
        return {nullptr, 0, 0};
    std::size_t units = utf8_to_utf16(name, length, variables.wide_name, NAME_BUF_SIZE - 1, lone_surrogates::Refused);
    if (units == NOT_CONVERTED)
        return {nullptr, 0, 0};
    variables.wide_name[units] = L'\0';
    // The call leaves the buffer as it was when the variable is not set or
    // empty; when the value does not fit, the count says how much room it
    // needs, NUL included.
    SetLastError(ERROR_SUCCESS);
    DWORD count = GetEnvironmentVariableW(variables.wide_name, variables.wide_value, WINDOWS_VALUE_UNITS);
    if (count == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return {nullptr, 0, 0};
    // Longer than any value the system holds: told by its length in units,
    // the fewest bytes it could be.
    if (count >= WINDOWS_VALUE_UNITS)
        return {variables.value_copy, count - 1, 0};
    // A text-mode output writes each line feed as CR LF: the value's own
    // CR LF is given as the line feed alone, so that it comes out as it was
    // set, and not as CR CR LF.
    std::size_t bytes = utf16_to_utf8(variables.wide_value, count, variables.value_copy, sizeof variables.value_copy,
                                      lone_surrogates::Refused, true);
    if (bytes == NOT_CONVERTED)
        return {variables.value_copy, count > 0 ? count : 1, 0, true};
    return {variables.value_copy, bytes, sizeof variables.value_copy};
}

// The system's call holds the variables, never a table of ours in far
// memory: no run asks ahead.
std::size_t ask_for_slot(const environment & /*variables*/, const char * /*name*/, std::size_t /*length*/,
                         std::size_t /*readable*/)
{
    return 0;
}

void ask_for_variable(const environment & /*variables*/, std::size_t /*slot*/) {}
