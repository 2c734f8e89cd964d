// What tells one file from another on Windows: the volume's serial number
// and the file's index. Devices have no index: each kind of device is a
// file of its own (NUL is not the console), and a console is told by the
// console calls, so that text meant for NUL never reaches the screen.
#include <io.h>
#include <winternl.h>

#include "files/internal_windows.hpp"

namespace {

// Device identities lie apart from every volume's: a serial number is 32
// bits wide.
constexpr unsigned long long DEVICE_VOLUME = 1ULL << 40;
// A file whose volume the system cannot tell.
constexpr unsigned long long UNKNOWN_VOLUME = DEVICE_VOLUME + 2;
// The device type of a console, where the system cannot tell it.
constexpr unsigned long long CONSOLE_DEVICE = 0x50;

// The device type of a character device; 0 when the system cannot tell.
unsigned long long device_type(HANDLE file)
{
    IO_STATUS_BLOCK status{};
    FILE_FS_DEVICE_INFORMATION information{};
    if (NtQueryVolumeInformationFile(file, &status, &information, sizeof information, FileFsDeviceInformation) != 0)
        return 0;
    return information.DeviceType;
}

// Wine gives a standard handle that it made from a Unix descriptor no
// volume and no attributes, but its index: a volume of its own, which
// path_leads_to_descriptor takes for any, so that at worst a file of the
// same index on another volume refuses a run that it need not.
bool query_index_alone(HANDLE file, file_identity &identity)
{
    IO_STATUS_BLOCK status{};
    // FILE_INTERNAL_INFORMATION, which the headers leave out.
    LARGE_INTEGER index{};
    constexpr auto FILE_INTERNAL_INFORMATION = static_cast<FILE_INFORMATION_CLASS>(6);
    if (NtQueryInformationFile(file, &status, &index, sizeof index, FILE_INTERNAL_INFORMATION) != 0)
        return false;
    identity = {UNKNOWN_VOLUME, static_cast<unsigned long long>(index.QuadPart), file_kind::Regular};
    return true;
}

} // namespace

HANDLE handle_of(int descriptor)
{
    intptr_t handle = _get_osfhandle(descriptor);
    // The run-time marks a descriptor without a usable handle with -1, or
    // with -2 for a standard one when the process has no console. It hands
    // handles out as integers.
    return handle == -1 || handle == -2 ? INVALID_HANDLE_VALUE
                                        : reinterpret_cast<HANDLE>(handle); // NOLINT(performance-no-int-to-ptr)
}

HANDLE open_for_query(const wchar_t *wide)
{
    return CreateFileW(wide, QUERY_ONLY, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool query_identity(HANDLE file, file_identity &identity)
{
    DWORD type = GetFileType(file);
    if (type == FILE_TYPE_CHAR) {
        DWORD mode = 0;
        unsigned long long kind = GetConsoleMode(file, &mode) != 0 ? CONSOLE_DEVICE : device_type(file);
        identity = {DEVICE_VOLUME, kind, file_kind::CharacterDevice};
        return true;
    }
    // A pipe has no index either; each is a file of its own, which no name
    // in a folder leads to.
    if (type == FILE_TYPE_PIPE) {
        identity = {DEVICE_VOLUME + 1, reinterpret_cast<unsigned long long>(file), file_kind::Fifo};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (type != FILE_TYPE_DISK)
        return false;
    if (GetFileInformationByHandle(file, &information) == 0)
        return query_index_alone(file, identity);
    identity.device = information.dwVolumeSerialNumber;
    identity.file = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    identity.kind =
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? file_kind::Directory : file_kind::Regular;
    return true;
}

bool identify_wide(const wchar_t *wide, file_identity &identity)
{
    HANDLE file = open_for_query(wide);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool known = query_identity(file, identity);
    CloseHandle(file);
    return known;
}

bool identify_path(const char *path, file_identity &identity)
{
    static wchar_t wide[WIDE_PATH_SIZE];
    return wide_path(path, wide, WIDE_PATH_SIZE) && identify_wide(wide, identity);
}

// A standard stream whose volume Wine does not tell is taken by its index
// alone.
bool path_leads_to_descriptor(const char *path, int descriptor)
{
    file_identity open{};
    file_identity named{};
    if (!identify_descriptor(descriptor, open) || open.kind != file_kind::Regular || !identify_path(path, named))
        return false;
    if (open.device == UNKNOWN_VOLUME && named.device < DEVICE_VOLUME)
        open.device = named.device;
    return same_file(open, named);
}

bool identify_descriptor(int descriptor, file_identity &identity)
{
    HANDLE handle = handle_of(descriptor);
    return handle != INVALID_HANDLE_VALUE && query_identity(handle, identity);
}
