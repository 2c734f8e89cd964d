// Names and reasons as Windows' wide calls take and give them: the tool
// keeps every name in UTF-8, exactly as the command line gave it, and turns
// it into UTF-16 only for the call; the system's error codes become the
// errno values that every message's reason is told from.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "expand/utf16.hpp"
#include "files/internal_windows.hpp"
#include "files/temporary_name.hpp"

namespace {

// Below this many units a path needs no "\\?\": the calls that make
// directories stop at 248, the others at 260.
constexpr std::size_t PLAIN_PATH_MAX = MAX_PATH - 12;

bool starts_with(const wchar_t *text, const wchar_t *prefix)
{
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

wchar_t full_path[WIDE_PATH_SIZE];

} // namespace

bool wide_path(const char *path, wchar_t *wide, DWORD size)
{
    std::size_t count = utf8_to_utf16(path, std::strlen(path), wide, size - 1, lone_surrogates::Kept);
    if (count == NOT_CONVERTED) {
        errno = EILSEQ;
        return false;
    }
    wide[count] = L'\0';
    // A name that the system takes as it is: short, or already past the
    // system's own rewriting of names ("\\?\", "\\.\").
    if (count < PLAIN_PATH_MAX || starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\"))
        return true;
    // "\\?\" turns off the rewriting of "/", "." and "..", which the full
    // path has already done.
    DWORD length = GetFullPathNameW(wide, WIDE_PATH_SIZE, full_path, nullptr);
    if (length == 0 || length >= WIDE_PATH_SIZE)
        return length == 0 ? fail_with_last_error() : (errno = ENAMETOOLONG, false);
    bool network = starts_with(full_path, L"\\\\");
    const wchar_t *prefix = network ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t *rest = network ? full_path + 1 : full_path;
    std::size_t prefix_length = std::wcslen(prefix);
    std::size_t rest_length = std::wcslen(rest);
    if (prefix_length + rest_length >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::wmemcpy(wide, prefix, prefix_length);
    std::wmemcpy(wide + prefix_length, rest, rest_length + 1);
    return true;
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

bool fail_with_last_error()
{
    errno = errno_of(GetLastError());
    return false;
}

void fill_wide_temporary_suffix(wchar_t *suffix, int attempt)
{
    static const std::uint64_t seed = temporary_name_seed();
    char name[TEMPORARY_SUFFIX_LENGTH + 1];
    fill_temporary_suffix(name, TEMPORARY_SUFFIX_LENGTH, seed, attempt, TEMPORARY_NAME_ALPHABET_ONE_CASE);
    for (std::size_t i = 0; i <= TEMPORARY_SUFFIX_LENGTH; ++i)
        suffix[i] = static_cast<wchar_t>(name[i]);
}
