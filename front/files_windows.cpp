// File-system services for Windows. Files are identified by volume serial
// number and file index, the replacement is renamed over its target with
// MoveFileExA, and every descriptor handed out is in text mode, like the
// files that the front end opens itself.
#ifdef _WIN32

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "front/files.hpp"

namespace {

constexpr DWORD MODULE_PATH_SIZE = 4096;
constexpr char TEMPORARY_PREFIX[] = ".envfill-";
constexpr int TEMPORARY_SUFFIX_LENGTH = 6;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
// File names compare without regard to case, so letters of one case only.
constexpr char TEMPORARY_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// What the replacement carries over from the file it replaces. Read-only is
// left out: a read-only replacement could not be removed after a failure,
// and MoveFileExA will not replace a read-only target anyway.
constexpr DWORD CARRIED_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Asks for no access at all: enough to query a file, and never refused
// because someone else has the file open.
constexpr DWORD QUERY_ONLY = 0;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle for querying the file at `path`, following links; directories
// open too. INVALID_HANDLE_VALUE if there is no such file.
HANDLE open_for_query(const char *path)
{
    return CreateFileA(path, QUERY_ONLY, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool file_identity(const char *path, BY_HANDLE_FILE_INFORMATION &identity)
{
    HANDLE file = open_for_query(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(file, &identity) != 0;
    CloseHandle(file);
    return known;
}

// The final path of the file `path` names, after every link, in `resolved`
// (of `size` bytes); false if it cannot be told or does not fit.
bool resolve_target(const char *path, char *resolved, std::size_t size)
{
    HANDLE file = open_for_query(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD length = GetFinalPathNameByHandleA(file, resolved, static_cast<DWORD>(size), FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (length > 0 && length < size)
        return true;
    // Some file systems cannot name a handle's file; the full path of the
    // name as given is the next best target.
    length = GetFullPathNameA(path, static_cast<DWORD>(size), resolved, nullptr);
    return length > 0 && length < size;
}

// Writes TEMPORARY_SUFFIX_LENGTH name characters at `suffix`, spelling out
// `seed`, which differs from process to process and attempt to attempt.
void fill_temporary_suffix(char *suffix, std::uint64_t seed)
{
    for (int i = 0; i < TEMPORARY_SUFFIX_LENGTH; ++i) {
        suffix[i] = TEMPORARY_ALPHABET[seed % (sizeof TEMPORARY_ALPHABET - 1)];
        seed /= sizeof TEMPORARY_ALPHABET - 1;
    }
}

} // namespace

const char *executable_path()
{
    static char path[MODULE_PATH_SIZE];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that filled the buffer was cut short.
    if (length == 0 || length >= sizeof path)
        return nullptr;
    return path;
}

bool reserve_standard_descriptors()
{
    bool output_closed = false;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        // The run-time marks a standard descriptor without a usable handle
        // with -1, or with -2 when the process has no console.
        intptr_t handle = _get_osfhandle(descriptor);
        if (handle == -1 || handle == -2) {
            if (descriptor == 1)
                output_closed = true;
            int placeholder = _open("NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
            if (placeholder != -1 && placeholder != descriptor) {
                _dup2(placeholder, descriptor);
                _close(placeholder);
            }
        }
        // Line ends are CR LF on the standard streams too, whatever mode
        // the process was started with.
        _setmode(descriptor, _O_TEXT);
    }
    return output_closed;
}

bool same_file(const char *first, const char *second)
{
    BY_HANDLE_FILE_INFORMATION first_identity;
    BY_HANDLE_FILE_INFORMATION second_identity;
    return file_identity(first, first_identity) && file_identity(second, second_identity) &&
           first_identity.dwVolumeSerialNumber == second_identity.dwVolumeSerialNumber &&
           first_identity.nFileIndexHigh == second_identity.nFileIndexHigh &&
           first_identity.nFileIndexLow == second_identity.nFileIndexLow;
}

// The replacement is created with the sharing that lets it be deleted while
// it is open, so that a failed run can remove it before the descriptor is
// closed at exit. It takes the directory's permissions, not the target's.
int create_replacement(const char *path, char *temporary_path, char *target_path, std::size_t size)
{
    char resolved[MODULE_PATH_SIZE];
    if (!resolve_target(path, resolved, sizeof resolved))
        return -1;
    DWORD attributes = GetFileAttributesA(resolved);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return -1;
    const char *last_separator = std::strrchr(resolved, '\\');
    const char *last_slash = std::strrchr(resolved, '/');
    if (last_slash != nullptr && (last_separator == nullptr || last_slash > last_separator))
        last_separator = last_slash;
    if (last_separator == nullptr)
        return -1;
    int directory_length = static_cast<int>(last_separator - resolved);
    int written = std::snprintf(temporary_path, size, "%.*s\\%s%0*d", directory_length, resolved, TEMPORARY_PREFIX,
                                TEMPORARY_SUFFIX_LENGTH, 0);
    std::size_t target_length = std::strlen(resolved);
    if (written < 0 || static_cast<std::size_t>(written) >= size || target_length >= size)
        return -1;
    std::memcpy(target_path, resolved, target_length + 1);

    char *suffix = temporary_path + written - TEMPORARY_SUFFIX_LENGTH;
    std::uint64_t seed = (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64();
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        fill_temporary_suffix(suffix, seed + static_cast<std::uint64_t>(attempt) * 7919);
        HANDLE file = CreateFileA(temporary_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, attributes & CARRIED_ATTRIBUTES, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return -1;
        }
        int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
        if (descriptor == -1) {
            CloseHandle(file);
            DeleteFileA(temporary_path);
        }
        return descriptor;
    }
    return -1;
}

bool install_replacement(int descriptor, const char *temporary_path, const char *target_path)
{
    bool installed = _commit(descriptor) == 0;
    installed = _close(descriptor) == 0 && installed;
    return installed &&
           MoveFileExA(temporary_path, target_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#endif
