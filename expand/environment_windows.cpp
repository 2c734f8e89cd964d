// The environment on Windows: the system's own call answers every lookup,
// with the system's rules for matching names, so nothing is indexed.
#include <windows.h>

#include <cstring>

#include "expand/environment.hpp"

void load_process_environment(environment & /*variables*/) {}

variable_value find_variable(environment &variables, const char *name, std::size_t length, std::size_t /*readable*/)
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
    std::size_t value_length = count >= sizeof variables.value_copy ? count - 1 : std::strlen(variables.value_copy);
    return {variables.value_copy, value_length, sizeof variables.value_copy};
}
