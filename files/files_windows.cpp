// File-system services for Windows. Files are identified by volume serial
// number and file index, the replacement is renamed over its target with
// MoveFileExA, and every descriptor handed out is in text mode, like the
// files that the front end opens itself. Windows keeps no owner or mode
// that a new file could take over: the replacement gets the permissions
// that its directory passes on, and the target's attributes.
#ifdef _WIN32

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "files/files.hpp"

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
    // Devices and pipes have no file index; one kind of them is one file.
    if (type == FILE_TYPE_CHAR) {
        identity = {0, 0, file_kind::CharacterDevice};
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        identity = {0, 0, file_kind::Fifo};
        return true;
    }
    if (type != FILE_TYPE_DISK || GetFileInformationByHandle(file, &information) == 0)
        return false;
    identity.device = information.dwVolumeSerialNumber;
    identity.file = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity.kind =
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_kind::Directory : file_kind::Regular;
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

bool write_all(int descriptor, const char *text, std::size_t length)
{
    while (length > 0) {
        // The run-time's writes take an unsigned int count.
        unsigned piece = length > 0x40000000 ? 0x40000000U : static_cast<unsigned>(length);
        int written = _write(descriptor, text, piece);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

long read_some(int descriptor, char *buffer, std::size_t size)
{
    unsigned piece = size > 0x40000000 ? 0x40000000U : static_cast<unsigned>(size);
    for (;;) {
        int got = _read(descriptor, buffer, piece);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool close_descriptor(int descriptor)
{
    return _close(descriptor) == 0;
}

bool path_leads_to_descriptor([[maybe_unused]] const char *path, [[maybe_unused]] int descriptor)
{
    return false;
}

bool identify_descriptor(int descriptor, file_identity &identity)
{
    intptr_t handle = _get_osfhandle(descriptor);
    if (handle == -1 || handle == -2)
        return false;
    // The run-time hands handles out as integers.
    return query_identity(reinterpret_cast<HANDLE>(handle), identity); // NOLINT(performance-no-int-to-ptr)
}

// Windows has no directories that everyone may write and only owners may
// empty, nor links that another user could plant in them: a place is the
// name as given, which the run-time opens, with the identity of the file
// it names.
file_failure resolve_place(const char *path, resolved_place &place, name_trail &trail)
{
    trail.count = 0;
    place.directory = -1;
    place.through_kernel_link = false;
    place.found = -1;
    place.identity = {0, 0, file_kind::Missing};
    place.foreign_in_shared_sticky = false;
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof place.name)
        return system_failure(ENOENT);
    std::memcpy(place.name, path, length + 1);
    if (path_identity(path, place.identity))
        return NO_FAILURE;
    // Only a name that leads nowhere yet, in a directory that is there, is
    // a place for a new file.
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES || GetLastError() != ERROR_FILE_NOT_FOUND)
        return system_failure(ENOENT);
    return NO_FAILURE;
}

// Windows says who may add a file or write one only when it is tried,
// which the replacement does.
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
    descriptor = _open(place.name, _O_RDONLY | _O_TEXT);
    if (descriptor == -1)
        return system_failure(errno);
    file_identity opened{};
    if (!identify_descriptor(descriptor, opened) || opened.kind == file_kind::Directory) {
        _close(descriptor);
        descriptor = -1;
        return system_failure(EISDIR);
    }
    if (!same_file(opened, place.identity)) {
        _close(descriptor);
        descriptor = -1;
        return own_failure(NAME_CHANGED);
    }
    return NO_FAILURE;
}

file_failure open_output_at(const resolved_place &place, int &descriptor)
{
    descriptor = _open(place.name, _O_WRONLY | _O_CREAT | _O_TEXT, _S_IREAD | _S_IWRITE);
    return descriptor == -1 ? system_failure(errno) : NO_FAILURE;
}

// Windows runs take no lock here: each write to a named target goes
// without, as streamed runs always have on Windows.
file_failure lock_file(int /*descriptor*/, int /*seconds*/)
{
    return NO_FAILURE;
}

file_failure lock_target(resolved_place & /*place*/, int /*access*/, int & /*descriptor*/)
{
    return NO_FAILURE;
}

file_failure lock_in_order(int * /*descriptors*/, std::size_t /*count*/, int /*seconds*/)
{
    return NO_FAILURE;
}

file_failure open_target_for_lock(const resolved_place & /*place*/, int &descriptor)
{
    descriptor = -1;
    return NO_FAILURE;
}

file_failure open_and_lock_target(resolved_place &place, int /*access*/, int &descriptor)
{
    descriptor = _open(place.name, _O_RDONLY | _O_TEXT);
    return descriptor == -1 ? system_failure(errno) : NO_FAILURE;
}

file_failure check_target(const resolved_place &place, int descriptor)
{
    file_identity named{};
    file_identity opened{};
    if (!identify_descriptor(descriptor, opened) || !path_identity(place.name, named) || !same_file(named, opened))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    return NO_FAILURE;
}

file_failure empty_target(int descriptor)
{
    file_identity opened{};
    if (!identify_descriptor(descriptor, opened))
        return system_failure(EBADF);
    if (opened.kind != file_kind::Regular || _filelengthi64(descriptor) == 0)
        return NO_FAILURE;
    return _chsize(descriptor, 0) == 0 ? NO_FAILURE : system_failure(errno);
}

namespace {

// What the signal handler needs to remove the new file.
char temporary_path[MODULE_PATH_SIZE];
// The full path of the file that the new one replaces.
char target_path[MODULE_PATH_SIZE];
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

// Checks that the target found may be replaced, and gives its attributes.
bool check_replaceable(const resolved_place &target, DWORD &attributes)
{
    attributes = 0;
    if (target.identity.kind == file_kind::Missing)
        return true;
    file_identity now{};
    if (target.identity.kind != file_kind::Regular || !path_identity(target.name, now) ||
        !same_file(now, target.identity))
        return false;
    attributes = GetFileAttributesA(target.name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return false;
    // Replacing a file is writing it: the file's own permissions must allow
    // that.
    HANDLE probe = CreateFileA(target.name, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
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
// closed at exit. Windows keeps no owner or mode that it could take over.
file_failure open_replacement(const resolved_place &target, int attribute_source, file_replacement &record)
{
    record = {&target,          target.identity, attribute_source, 0, 0, 0, -1, -1, {}, {0, 0, file_kind::Missing},
              settle_kind::None};
    DWORD attributes = 0;
    if (!check_replaceable(target, attributes))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    // The new file goes beside the file the name leads to, after every
    // link, or beside where a new one would be made.
    char resolved[MODULE_PATH_SIZE];
    if (target.identity.kind != file_kind::Missing) {
        if (!resolve_target(target.name, resolved, sizeof resolved))
            return system_failure(ENAMETOOLONG);
    } else {
        DWORD length = GetFullPathNameA(target.name, sizeof resolved, resolved, nullptr);
        if (length == 0 || length >= sizeof resolved)
            return system_failure(ENAMETOOLONG);
    }
    std::size_t resolved_length = std::strlen(resolved);
    if (resolved_length >= sizeof target_path)
        return system_failure(ENAMETOOLONG);
    std::memcpy(target_path, resolved, resolved_length + 1);
    const char *last_separator = std::strrchr(resolved, '\\');
    const char *last_slash = std::strrchr(resolved, '/');
    if (last_slash != nullptr && (last_separator == nullptr || last_slash > last_separator))
        last_separator = last_slash;
    if (last_separator == nullptr)
        return system_failure(ENOENT);
    int directory_length = static_cast<int>(last_separator - resolved);
    int written = std::snprintf(temporary_path, sizeof temporary_path, "%.*s\\%s%0*d", directory_length, resolved,
                                TEMPORARY_PREFIX, TEMPORARY_SUFFIX_LENGTH, 0);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary_path)
        return system_failure(ENAMETOOLONG);
    guard_against_signals();
    record.descriptor = create_temporary(temporary_path + written - TEMPORARY_SUFFIX_LENGTH, attributes);
    std::memcpy(record.temporary_name, temporary_path, static_cast<std::size_t>(written) + 1);
    return record.descriptor == -1 ? system_failure(EACCES) : NO_FAILURE;
}

file_failure install_replacement(file_replacement &record)
{
    int committed = _commit(record.descriptor) == 0 ? 0 : errno;
    int closed = _close(record.descriptor) == 0 ? 0 : errno;
    record.descriptor = -1;
    if (committed != 0 || closed != 0)
        return system_failure(committed != 0 ? committed : closed);
    // The name must still lead to the file found; there is no exchange to
    // make the check and the move one step.
    bool target_existed = record.replaced.kind != file_kind::Missing;
    file_identity now{};
    bool target_exists = path_identity(target_path, now);
    if (target_exists != target_existed || (target_existed && !same_file(now, record.replaced)))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    // Without MOVEFILE_REPLACE_EXISTING nothing that appeared under the
    // name meanwhile is replaced.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (target_existed ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExA(record.temporary_name, target_path, flags) == 0)
        return system_failure(EACCES);
    temporary_exists = 0;
    return NO_FAILURE;
}

// MoveFileExA has put the file replaced beyond recall: there is nothing
// left to settle.
void settle_replacement(file_replacement & /*record*/, bool /*keep*/) {}

void discard_replacement()
{
    if (temporary_exists != 0) {
        DeleteFileA(temporary_path);
        temporary_exists = 0;
    }
}

#endif
