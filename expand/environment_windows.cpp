// The environment on Windows: the system's own call answers every lookup,
// with the system's rules for matching names, so nothing is indexed.
#include <windows.h>

#include <cstring>

#include "expand/environment.hpp"

void load_process_environment(environment & /*variables*/) {}

variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t /*readable*/,
                             std::size_t value_max)
{
    // Windows keeps entries such as "=C:=C:\\work" that no name with "="
    // may reach.
    if (std::memchr(name, '=', length) != nullptr)
        return {nullptr, 0, 0};
    char terminated_name[NAME_BUF_SIZE];
    std::memcpy(terminated_name, name, length);
    terminated_name[length] = '\0';
    // The call leaves the buffer as it was when the variable is not set or
    // empty, so it starts empty; when the value does not fit, the count says
    // how much room it needs, NUL included, and the buffer is undefined.
    variables.value_copy[0] = '\0';
    SetLastError(ERROR_SUCCESS);
    DWORD count = GetEnvironmentVariableA(terminated_name, variables.value_copy, sizeof variables.value_copy);
    if (count == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return {nullptr, 0, 0};
    if (count < sizeof variables.value_copy)
        return {variables.value_copy, std::strlen(variables.value_copy), sizeof variables.value_copy};
    // Too long for the value buffer: the count is the room it needs, NUL
    // included. The long buffer is asked only when the run may use such a
    // value and the count says it fits there; a copy whose count and
    // length disagree (the count may exceed the value's bytes in a code
    // page of several bytes a character) is not used.
    variable_value unread{variables.value_copy, count - 1, 0};
    if (value_max < sizeof variables.value_copy || count > sizeof variables.long_value_copy)
        return unread;
    variables.long_value_copy[0] = '\0';
    DWORD copied =
        GetEnvironmentVariableA(terminated_name, variables.long_value_copy, sizeof variables.long_value_copy);
    if (copied == 0 || copied >= sizeof variables.long_value_copy || copied != std::strlen(variables.long_value_copy))
        return unread;
    return {variables.long_value_copy, copied, sizeof variables.long_value_copy};
}
