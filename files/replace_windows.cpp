// Replacing a file on Windows: the new file is written beside the target
// under a random name and renamed over it on its own handle once complete.
// Until then the system is asked to delete it when its last handle closes,
// so that nothing is left behind however the process ends (taskkill /F
// included); that is undone just before the rename. Windows keeps no owner
// or mode that a new file could take over: the replacement gets the
// permissions that its folder passes on, and the target's attributes.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

#include "expand/utf16.hpp"
#include "files/internal_windows.hpp"

namespace {

constexpr wchar_t TEMPORARY_PREFIX[] = L".envfill-";
// What the replacement carries over from the file it replaces. Read-only is
// left out: a read-only replacement could not be removed after a failure,
// and a read-only target is refused anyway.
constexpr DWORD CARRIED_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What the signal handler needs to remove the new file.
wchar_t temporary_path[WIDE_PATH_SIZE];
volatile std::sig_atomic_t temporary_exists = 0;
// The full path of the file that the new one replaces.
wchar_t target_path[WIDE_PATH_SIZE];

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

// Asks that `file` be deleted when its last handle closes, or no longer.
bool set_delete_on_close(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Checks that the target found, which the caller holds the lock of, may
// be replaced, and gives its attributes.
file_failure check_replaceable(const resolved_place &target, const wchar_t *wide, DWORD &attributes)
{
    attributes = 0;
    if (target.identity.kind == file_kind::Missing)
        return NO_FAILURE;
    file_identity now{};
    if (target.identity.kind != file_kind::Regular || !identify_wide(wide, now) || !same_file(now, target.identity))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return system_failure(errno_of(GetLastError()));
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return system_failure(EACCES);
    // Replacing a file is writing it: the file's own permissions must allow
    // that, and another program that has it open without sharing it keeps
    // it as it is.
    HANDLE probe = CreateFileW(wide, GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return system_failure(errno_of(GetLastError()));
    CloseHandle(probe);
    return NO_FAILURE;
}

// The folder of `path`, a full path, ends before its last separator; its
// length, or 0 when it has none.
std::size_t folder_length(const wchar_t *path)
{
    const wchar_t *last = nullptr;
    for (const wchar_t *at = path; *at != L'\0'; ++at)
        if (*at == L'\\' || *at == L'/')
            last = at;
    return last == nullptr ? 0 : static_cast<std::size_t>(last - path);
}

// Where the new file goes: beside the file the name leads to, after every
// link, or beside where a new one would be made.
file_failure find_target_path(const resolved_place &target, const wchar_t *wide)
{
    DWORD length = 0;
    if (target.identity.kind != file_kind::Missing) {
        HANDLE file = open_for_query(wide);
        if (file == INVALID_HANDLE_VALUE)
            return system_failure(errno_of(GetLastError()));
        length = GetFinalPathNameByHandleW(file, target_path, WIDE_PATH_SIZE, FILE_NAME_NORMALIZED);
        CloseHandle(file);
    }
    // Some file systems cannot name a handle's file; the full path of the
    // name as given is the next best target.
    if (length == 0 || length >= WIDE_PATH_SIZE)
        length = GetFullPathNameW(wide, WIDE_PATH_SIZE, target_path, nullptr);
    if (length == 0)
        return system_failure(errno_of(GetLastError()));
    return length < WIDE_PATH_SIZE ? NO_FAILURE : system_failure(ENAMETOOLONG);
}

// Creates the new file in the target's folder.
file_failure create_temporary(DWORD attributes, int &descriptor)
{
    std::size_t folder = folder_length(target_path);
    std::size_t prefix = sizeof TEMPORARY_PREFIX / sizeof TEMPORARY_PREFIX[0] - 1;
    descriptor = -1;
    if (folder == 0 || folder + 1 + prefix + TEMPORARY_SUFFIX_LENGTH >= WIDE_PATH_SIZE)
        return system_failure(folder == 0 ? ENOENT : ENAMETOOLONG);
    std::wmemcpy(temporary_path, target_path, folder + 1);
    std::wmemcpy(temporary_path + folder + 1, TEMPORARY_PREFIX, prefix);
    wchar_t *suffix = temporary_path + folder + 1 + prefix;
    suffix[TEMPORARY_SUFFIX_LENGTH] = L'\0';
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        fill_wide_temporary_suffix(suffix, attempt);
        // DELETE access lets the handle set and clear its deletion and
        // rename the file.
        HANDLE file = CreateFileW(temporary_path, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, attributes & CARRIED_ATTRIBUTES, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            return system_failure(errno_of(error));
        }
        temporary_exists = 1;
        // Where the system cannot delete on close, the signal handler's
        // removal is what remains.
        set_delete_on_close(file, true);
        descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
        if (descriptor != -1)
            return NO_FAILURE;
        CloseHandle(file);
        discard_replacement();
        return system_failure(EMFILE);
    }
    return system_failure(EEXIST);
}

// Renames the new file, open as `file`, to the target's path; replacing
// what is there only when `replace`.
file_failure rename_onto_target(HANDLE file, bool replace)
{
    // The record ends with the name, which runs on into the room after it.
    static union {
        FILE_RENAME_INFO information;
        unsigned char room[sizeof(FILE_RENAME_INFO) + WIDE_PATH_SIZE * sizeof(wchar_t)];
    } rename{};
    std::size_t length = std::wcslen(target_path);
    rename.information.ReplaceIfExists = replace ? TRUE : FALSE;
    rename.information.RootDirectory = nullptr;
    rename.information.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(rename.information.FileName, target_path, length + 1);
    if (SetFileInformationByHandle(file, FileRenameInfo, rename.room, sizeof rename.room) != 0)
        return NO_FAILURE;
    DWORD error = GetLastError();
    // A system that renames no handle renames by name.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
        DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (MoveFileExW(temporary_path, target_path, flags) != 0)
            return NO_FAILURE;
        error = GetLastError();
    }
    // Something took the name of a new output meanwhile.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    return system_failure(errno_of(error));
}

// Whether `descriptor` is open on `identity`'s file.
bool descriptor_holds(int descriptor, const file_identity &identity)
{
    file_identity open{};
    return descriptor != -1 && identify_descriptor(descriptor, open) && same_file(open, identity);
}

} // namespace

file_failure open_replacement(const resolved_place &target, int attribute_source, file_replacement &record)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    record = {&target,          target.identity, attribute_source, 0, 0, 0, -1, -1, {}, {0, 0, file_kind::Missing},
              settle_kind::None};
    if (!wide_path(target.name, wide, WIDE_PATH_SIZE))
        return system_failure(errno);
    DWORD attributes = 0;
    file_failure failure = check_replaceable(target, wide, attributes);
    if (!failed(failure))
        failure = find_target_path(target, wide);
    if (failed(failure))
        return failure;
    guard_against_signals();
    failure = create_temporary(attributes, record.descriptor);
    if (failed(failure))
        return failure;
    identify_descriptor(record.descriptor, record.installed);
    std::size_t length = utf16_to_utf8(temporary_path, std::wcslen(temporary_path), record.temporary_name,
                                       sizeof record.temporary_name - 1, lone_surrogates::Kept);
    record.temporary_name[length == NOT_CONVERTED ? 0 : length] = '\0';
    return NO_FAILURE;
}

// The target's lock is the run's own where the descriptor the run locked
// it with is still open on it; otherwise it is taken here, as lock_file
// waits. Every handle on the target is closed before the rename, which
// one of them would keep from replacing it: another run may take the lock
// in between, and will find, before it succeeds, that its target was
// replaced.
file_failure install_replacement(file_replacement &record)
{
    HANDLE file = handle_of(record.descriptor);
    if (file == INVALID_HANDLE_VALUE || FlushFileBuffers(file) == 0)
        return system_failure(file == INVALID_HANDLE_VALUE ? EBADF : errno_of(GetLastError()));
    bool target_existed = record.replaced.kind != file_kind::Missing;
    HANDLE locked = INVALID_HANDLE_VALUE;
    if (target_existed && !descriptor_holds(record.attribute_source, record.replaced)) {
        locked = CreateFileW(target_path, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
        if (locked == INVALID_HANDLE_VALUE)
            return system_failure(errno_of(GetLastError()));
        file_failure failure = lock_handle(locked, deadline_after(LOCK_WAIT_SECONDS));
        if (failed(failure)) {
            CloseHandle(locked);
            return failure;
        }
    }
    // The name must still lead to the file found; there is no exchange to
    // make the check and the rename one step.
    at_race_point(race_point::BeforeExchange);
    file_identity now{};
    bool target_exists = identify_wide(target_path, now);
    if (target_exists != target_existed || (target_existed && !same_file(now, record.replaced))) {
        if (locked != INVALID_HANDLE_VALUE)
            CloseHandle(locked);
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    if (locked != INVALID_HANDLE_VALUE)
        CloseHandle(locked);
    if (descriptor_holds(record.attribute_source, record.replaced)) {
        _close(record.attribute_source);
        record.attribute_source = -1;
    }
    if (!set_delete_on_close(file, false) && GetLastError() != ERROR_INVALID_PARAMETER &&
        GetLastError() != ERROR_NOT_SUPPORTED)
        return system_failure(errno_of(GetLastError()));
    // Without replacing, nothing that appeared under the name meanwhile is
    // replaced.
    if (!target_existed)
        at_race_point(race_point::BeforeNaming);
    file_failure failure = rename_onto_target(file, target_existed);
    if (failed(failure)) {
        set_delete_on_close(file, true);
        return failure;
    }
    temporary_exists = 0;
    int closed = _close(record.descriptor);
    record.descriptor = -1;
    return closed == 0 ? NO_FAILURE : system_failure(errno);
}

// The rename has put the file replaced beyond recall: there is nothing
// left to settle.
void settle_replacement(file_replacement & /*record*/, bool /*keep*/) {}

void discard_replacement()
{
    if (temporary_exists != 0) {
        DeleteFileW(temporary_path);
        temporary_exists = 0;
    }
}
