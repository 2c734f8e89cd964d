// Opening the template and a streamed output on Windows, through the wide
// calls, with every handle shared as far as the system allows, so that
// another program that reads, writes or renames the file is never refused
// because a run has it open.
#include <cerrno>
#include <fcntl.h>
#include <io.h>

#include "files/internal_windows.hpp"

file_failure descriptor_for(HANDLE file, int flags, int &descriptor)
{
    descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_TEXT);
    if (descriptor != -1)
        return NO_FAILURE;
    CloseHandle(file);
    return system_failure(EMFILE);
}

// Windows says who may add a file or write one only when it is tried,
// which the replacement does, and then tells why it was refused.
bool may_add_files_beside(const resolved_place & /*place*/)
{
    return true;
}

file_failure may_write_found(const resolved_place & /*place*/)
{
    return NO_FAILURE;
}

file_failure open_template_at(const resolved_place &place, int &descriptor)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    descriptor = -1;
    // The name led nowhere: whatever is there now (the output of the same
    // name, just made) is not the template the run was given.
    if (place.identity.kind == file_kind::Missing)
        return system_failure(ENOENT);
    if (!wide_path(place.name, wide, WIDE_PATH_SIZE))
        return system_failure(errno);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused here.
    HANDLE file =
        CreateFileW(wide, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return system_failure(errno_of(GetLastError()));
    file_identity opened{};
    if (!query_identity(file, opened) || opened.kind == file_kind::Directory) {
        CloseHandle(file);
        return system_failure(EISDIR);
    }
    // A device has no identity of its own to hold against the one found.
    if (opened.kind != file_kind::CharacterDevice && !same_file(opened, place.identity)) {
        CloseHandle(file);
        return own_failure(NAME_CHANGED);
    }
    return descriptor_for(file, _O_RDONLY, descriptor);
}

file_failure open_output_at(const resolved_place &place, int &descriptor)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    descriptor = -1;
    if (!wide_path(place.name, wide, WIDE_PATH_SIZE))
        return system_failure(errno);
    // The lock needs a handle that may read or write; writing is asked.
    HANDLE file = CreateFileW(wide, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return system_failure(errno_of(GetLastError()));
    file_identity opened{};
    bool known = query_identity(file, opened);
    // Where nothing was, a regular file someone made meanwhile will do.
    bool expected = place.identity.kind == file_kind::Missing
                        ? opened.kind == file_kind::Regular
                        : opened.kind == file_kind::CharacterDevice || same_file(opened, place.identity);
    if (!known || !expected) {
        CloseHandle(file);
        return own_failure(NAME_CHANGED);
    }
    return descriptor_for(file, _O_WRONLY, descriptor);
}
