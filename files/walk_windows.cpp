// Where a name leads on Windows. Windows has no directories that everyone
// may write and only owners may empty, nor links that another user could
// plant in them: a place is the name as given, in UTF-8, with the identity
// of the file it names, and every later step converts it for the wide
// calls again.
#include <cerrno>
#include <cstring>

#include "files/internal_windows.hpp"

file_failure resolve_place(const char *path, resolved_place &place, name_trail &trail)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    trail.count = 0;
    place.directory = -1;
    place.through_kernel_link = false;
    place.found = -1;
    place.identity = {0, 0, file_kind::Missing};
    place.foreign_in_shared_sticky = false;
    std::size_t length = std::strlen(path);
    if (length == 0)
        return system_failure(ENOENT);
    if (length >= sizeof place.name)
        return system_failure(ENAMETOOLONG);
    std::memcpy(place.name, path, length + 1);
    if (!wide_path(path, wide, WIDE_PATH_SIZE))
        return system_failure(errno);
    HANDLE file = open_for_query(wide);
    if (file != INVALID_HANDLE_VALUE) {
        bool known = query_identity(file, place.identity);
        CloseHandle(file);
        return known ? NO_FAILURE : system_failure(EIO);
    }
    // Only a name that leads nowhere yet, in a folder that is there, is a
    // place for a new file; any other failure is the reason.
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? NO_FAILURE : system_failure(errno_of(error));
}
