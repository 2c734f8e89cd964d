// Spools for Windows: a file in the system's temporary folder that no one
// else may open and that the system deletes when its last handle closes,
// the process's end included, however the process ends; or, where no such
// file can be made, memory that the process reserves for it.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

#include "expand/utf16.hpp"
#include "files/internal_windows.hpp"
#include "files/spool.hpp"

namespace {

constexpr wchar_t SPOOL_PREFIX[] = L".envfill-spool-";
// Address space held for a spool in memory, of which only what the output
// fills is ever committed, a step at a time.
constexpr SIZE_T MEMORY_SPOOL_RESERVED = SIZE_T{1} << 36;
constexpr SIZE_T MEMORY_SPOOL_STEP = SIZE_T{1} << 20;

struct memory_spool {
    // A descriptor of NUL, which only holds the spool's number.
    int descriptor;
    char *bytes;
    SIZE_T committed;
    SIZE_T length;
};
memory_spool held_in_memory{-1, nullptr, 0, 0};

} // namespace

bool is_memory_spool(int descriptor)
{
    return descriptor != -1 && descriptor == held_in_memory.descriptor;
}

bool append_to_memory_spool(const char *text, std::size_t length)
{
    memory_spool &spool = held_in_memory;
    if (length > MEMORY_SPOOL_RESERVED - spool.length) {
        errno = ENOMEM;
        return false;
    }
    if (spool.length + length > spool.committed) {
        SIZE_T needed = spool.length + length - spool.committed;
        SIZE_T more = (needed + MEMORY_SPOOL_STEP - 1) / MEMORY_SPOOL_STEP * MEMORY_SPOOL_STEP;
        if (more > MEMORY_SPOOL_RESERVED - spool.committed)
            more = MEMORY_SPOOL_RESERVED - spool.committed;
        if (VirtualAlloc(spool.bytes + spool.committed, more, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
            errno = ENOMEM;
            return false;
        }
        spool.committed += more;
    }
    std::memcpy(spool.bytes + spool.length, text, length);
    spool.length += length;
    return true;
}

file_failure open_spool_in(const char *directory, int &descriptor)
{
    static wchar_t path[WIDE_PATH_SIZE];
    descriptor = -1;
    if (!wide_path(directory, path, WIDE_PATH_SIZE))
        return system_failure(errno);
    std::size_t length = std::wcslen(path);
    std::size_t prefix = sizeof SPOOL_PREFIX / sizeof SPOOL_PREFIX[0] - 1;
    bool separated = length > 0 && (path[length - 1] == L'\\' || path[length - 1] == L'/');
    if (length + 1 + prefix + TEMPORARY_SUFFIX_LENGTH >= WIDE_PATH_SIZE)
        return system_failure(ENAMETOOLONG);
    if (!separated)
        path[length++] = L'\\';
    std::wmemcpy(path + length, SPOOL_PREFIX, prefix);
    wchar_t *suffix = path + length + prefix;
    suffix[TEMPORARY_SUFFIX_LENGTH] = L'\0';
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        fill_wide_temporary_suffix(suffix, attempt);
        HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            return system_failure(errno_of(error));
        }
        // Binary: the bytes are written as the run made them, and line ends
        // are translated once, on the way to the destination.
        descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
        if (descriptor != -1)
            return NO_FAILURE;
        CloseHandle(file);
        return system_failure(EMFILE);
    }
    return system_failure(EEXIST);
}

file_failure open_memory_spool(int &descriptor)
{
    descriptor = -1;
    if (held_in_memory.descriptor != -1)
        return system_failure(EBUSY);
    void *reserved = VirtualAlloc(nullptr, MEMORY_SPOOL_RESERVED, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr)
        return system_failure(errno_of(GetLastError()));
    descriptor = _open("NUL", _O_RDWR | _O_BINARY);
    if (descriptor == -1) {
        int error = errno;
        VirtualFree(reserved, 0, MEM_RELEASE);
        return system_failure(error);
    }
    held_in_memory = {descriptor, static_cast<char *>(reserved), 0, 0};
    return NO_FAILURE;
}

// The system's temporary folder (TMP, TEMP, the profile's) is the only
// place: TMPDIR means nothing there.
file_failure open_spool(const char * /*temporary_directory*/, bool memory_allowed, spool &opened)
{
    constexpr DWORD WIDE_SIZE = MAX_PATH + 2;
    static wchar_t wide[WIDE_SIZE];
    DWORD length = GetTempPathW(WIDE_SIZE, wide);
    int descriptor = -1;
    file_failure failure = system_failure(length == 0 ? errno_of(GetLastError()) : ENAMETOOLONG);
    if (length > 0 && length < WIDE_SIZE) {
        static char directory[WIDE_SIZE * UTF8_BYTES_PER_UNIT];
        std::size_t bytes = utf16_to_utf8(wide, length, directory, sizeof directory - 1, lone_surrogates::Kept);
        directory[bytes == NOT_CONVERTED ? 0 : bytes] = '\0';
        failure = open_spool_in(directory, descriptor);
    }
    if (!failed(failure)) {
        opened = {descriptor, spool_place::TemporaryDirectory};
        return NO_FAILURE;
    }
    if (!memory_allowed)
        return failure;
    failure = open_memory_spool(descriptor);
    if (!failed(failure))
        opened = {descriptor, spool_place::Memory};
    return failure;
}

file_failure copy_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    if (is_memory_spool(spool_descriptor))
        return write_all(destination, held_in_memory.bytes, held_in_memory.length) ? NO_FAILURE : system_failure(errno);
    if (_lseeki64(spool_descriptor, 0, SEEK_SET) == -1)
        return system_failure(errno);
    unsigned int piece = buffer_size > INT_MAX ? INT_MAX : static_cast<unsigned int>(buffer_size);
    for (;;) {
        int got = _read(spool_descriptor, buffer, piece);
        if (got < 0)
            return system_failure(errno);
        if (got == 0)
            return NO_FAILURE;
        if (!write_all(destination, buffer, static_cast<std::size_t>(got)))
            return system_failure(errno);
    }
}

// Windows ends a process from outside without a signal it could hold off.
file_failure hand_on_spool(int spool_descriptor, int destination, char *buffer, std::size_t buffer_size)
{
    return copy_spool(spool_descriptor, destination, buffer, buffer_size);
}

// The file is opened in text mode, as every output is, so that its line
// ends are CR LF; where the copy ends, not the spool's length, is where the
// file is cut. The caller holds its lock.
file_failure copy_spool_into(int spool_descriptor, int /*directory*/, const char *name, const file_identity &decided,
                             char *buffer, std::size_t buffer_size)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    if (!wide_path(name, wide, WIDE_PATH_SIZE))
        return system_failure(errno);
    HANDLE file = CreateFileW(wide, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return system_failure(errno_of(GetLastError()));
    int target = -1;
    file_failure opened = descriptor_for(file, _O_WRONLY, target);
    if (failed(opened))
        return opened;
    file_identity found{};
    if (!query_identity(file, found) || found.kind != file_kind::Regular || !same_file(found, decided)) {
        _close(target);
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    file_failure failure = copy_spool(spool_descriptor, target, buffer, buffer_size);
    long long end = failed(failure) ? -1 : _lseeki64(target, 0, SEEK_CUR);
    if (!failed(failure) && (end < 0 || _chsize_s(target, end) != 0 || _commit(target) != 0))
        failure = system_failure(errno);
    if (failed(failure)) {
        _close(target);
        return failure;
    }
    return _close(target) == 0 ? NO_FAILURE : system_failure(errno);
}
