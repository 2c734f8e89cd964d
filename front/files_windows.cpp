// File-system services for Windows. Files are identified by volume serial
// number and file index, the replacement is renamed over its target with
// MoveFileExA, and every descriptor handed out is in text mode, like the
// files that the front end opens itself. Windows keeps no owner or mode
// that a new file could take over: the replacement gets the permissions
// that its directory passes on, and the target's attributes.
#ifdef _WIN32

#include <csignal>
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

bool query_identity(HANDLE file, file_identity &identity)
{
    BY_HANDLE_FILE_INFORMATION information;
    DWORD type = GetFileType(file);
    if (type == FILE_TYPE_CHAR) {
        // Devices have no file index; one kind of device is one file.
        identity = {0, 0, file_kind::CharacterDevice};
        return true;
    }
    if (type != FILE_TYPE_DISK || GetFileInformationByHandle(file, &information) == 0)
        return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.file = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity.kind =
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_kind::Other : file_kind::Regular;
    return true;
}

bool path_identity(const char *path, file_identity &identity)
{
    HANDLE file = open_for_query(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool known = query_identity(file, identity);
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

// Windows has no directories that everyone may write and only owners may
// empty, nor links that another user could plant in them.
int open_protected(const char *path, int flags, unsigned mode)
{
    return _open(path, flags, static_cast<int>(mode));
}

bool identify_path(const char *path, file_identity &identity)
{
    return path_identity(path, identity);
}

bool identify_descriptor(int descriptor, file_identity &identity)
{
    intptr_t handle = _get_osfhandle(descriptor);
    if (handle == -1 || handle == -2)
        return false;
    // The run-time hands handles out as integers.
    return query_identity(reinterpret_cast<HANDLE>(handle), identity); // NOLINT(performance-no-int-to-ptr)
}

bool same_identity(const file_identity &first, const file_identity &second)
{
    return first.kind == second.kind && first.device == second.device && first.file == second.file;
}

namespace {

char temporary_path[MODULE_PATH_SIZE];
char target_path[MODULE_PATH_SIZE];
file_identity target_identity;
bool target_existed = false;
int temporary_descriptor = -1;
volatile std::sig_atomic_t temporary_exists = 0;

extern "C" void discard_replacement_and_die(int signal_number)
{
    discard_replacement();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals that the run-time delivers here; one that was ignored when
// the run began stays ignored.
void guard_against_signals()
{
    static const int fatal_signals[] = {SIGINT, SIGTERM, SIGBREAK, SIGABRT};
    for (int signal_number : fatal_signals)
        if (std::signal(signal_number, discard_replacement_and_die) == SIG_IGN)
            std::signal(signal_number, SIG_IGN);
}

// Finds the file that `path` leads to, in `resolved` (of MODULE_PATH_SIZE
// bytes), with its attributes; false if it is not a target that may be
// replaced.
bool find_target(const char *path, const file_identity *expected, char *resolved, DWORD &attributes)
{
    attributes = 0;
    target_existed = resolve_target(path, resolved, MODULE_PATH_SIZE);
    if (!target_existed) {
        // Only a name that leads nowhere yet is a target to be created.
        if (expected != nullptr || GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ||
            GetLastError() != ERROR_FILE_NOT_FOUND)
            return false;
        DWORD length = GetFullPathNameA(path, MODULE_PATH_SIZE, resolved, nullptr);
        return length > 0 && length < MODULE_PATH_SIZE;
    }
    if (!path_identity(resolved, target_identity) || target_identity.kind != file_kind::Regular ||
        (expected != nullptr && !same_identity(target_identity, *expected)))
        return false;
    attributes = GetFileAttributesA(resolved);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return false;
    // Replacing a file is writing it: the file's own permissions must allow
    // that.
    HANDLE probe = CreateFileA(resolved, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(probe);
    return true;
}

// Creates the new file at `temporary_path`, whose last
// TEMPORARY_SUFFIX_LENGTH characters are free to choose.
int create_temporary(char *suffix, DWORD attributes)
{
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
        temporary_exists = 1;
        int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
        if (descriptor == -1) {
            CloseHandle(file);
            discard_replacement();
        }
        return descriptor;
    }
    return -1;
}

} // namespace

// The replacement is created with the sharing that lets it be deleted while
// it is open, so that a failed run can remove it before the descriptor is
// closed at exit.
int open_replacement(const char *path, const file_identity *expected)
{
    char resolved[MODULE_PATH_SIZE];
    DWORD attributes = 0;
    if (!find_target(path, expected, resolved, attributes))
        return -1;
    const char *last_separator = std::strrchr(resolved, '\\');
    const char *last_slash = std::strrchr(resolved, '/');
    if (last_slash != nullptr && (last_separator == nullptr || last_slash > last_separator))
        last_separator = last_slash;
    if (last_separator == nullptr)
        return -1;
    int directory_length = static_cast<int>(last_separator - resolved);
    int written = std::snprintf(temporary_path, sizeof temporary_path, "%.*s\\%s%0*d", directory_length, resolved,
                                TEMPORARY_PREFIX, TEMPORARY_SUFFIX_LENGTH, 0);
    std::size_t target_length = std::strlen(resolved);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary_path ||
        target_length >= sizeof target_path)
        return -1;
    std::memcpy(target_path, resolved, target_length + 1);
    guard_against_signals();
    temporary_descriptor = create_temporary(temporary_path + written - TEMPORARY_SUFFIX_LENGTH, attributes);
    return temporary_descriptor;
}

bool install_replacement()
{
    bool installed = _commit(temporary_descriptor) == 0;
    installed = _close(temporary_descriptor) == 0 && installed;
    // The name must still lead to the file that was read.
    if (!installed)
        return false;
    file_identity now;
    bool target_exists = path_identity(target_path, now);
    if (target_exists != target_existed || (target_existed && !same_identity(now, target_identity)))
        return false;
    // Without MOVEFILE_REPLACE_EXISTING nothing that appeared under the
    // name meanwhile is replaced.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (target_existed ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExA(temporary_path, target_path, flags) == 0)
        return false;
    temporary_exists = 0;
    return true;
}

void discard_replacement()
{
    if (temporary_exists != 0) {
        DeleteFileA(temporary_path);
        temporary_exists = 0;
    }
}

#endif
