// A test-only shim, loaded with LD_PRELOAD, that makes chosen calls of
// read, write, close, fsync, renameat, linkat, flistxattr, flock, fallocate and fchmod, opens of
// unnamed files (O_TMPFILE, counted as "tmpfile") and opens that create a
// file ("create"), misbehave, so that the tests can show what the tool does
// when the system fails it part way through a run.
//
// ENVFILL_FAULT holds comma-separated faults, each "call:N:action": the Nth
// call (from 1) of `call` gets `action`, which is an errno name (the call
// fails with it), "short" (a read or write moves only half of its bytes,
// at least one), a signal name (the signal is raised before the call) or,
// for "create", "modeless": the file is made, but fstat then shows it with
// mode 0777, as a file system without modes of its own (FAT, exFAT, a
// FUSE mount shown to all) shows every file.
// Writes to standard error and closes of descriptors 0 to 2 and of
// directories are not counted, so that the banner, the messages and the
// walk through a path do not shift the numbers.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum call_kind {
    Read,
    Write,
    Close,
    Fsync,
    Rename,
    Link,
    ListAttributes,
    Tmpfile,
    Create,
    Lock,
    Fallocate,
    Chmod,
    CALL_KINDS
};

const char *const call_names[CALL_KINDS] = {"read",      "write",   "close",  "fsync", "rename",    "link",
                                            "listxattr", "tmpfile", "create", "flock", "fallocate", "fchmod"};

struct named_number {
    const char *name;
    int number;
};

const named_number error_names[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EPIPE", EPIPE},
    {"EDQUOT", EDQUOT}, {"EBADF", EBADF},   {"E2BIG", E2BIG}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EMFILE", EMFILE}, {"EINVAL", EINVAL}, {"EPERM", EPERM}, {"ENOLCK", ENOLCK},
};
const named_number signal_names[] = {
    {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},   {"SIGHUP", SIGHUP},   {"SIGKILL", SIGKILL},
    {"SIGALRM", SIGALRM}, {"SIGUSR1", SIGUSR1}, {"SIGSTOP", SIGSTOP},
};

enum action_kind { Fail, Short, Signal, Modeless };

struct fault {
    call_kind call;
    long number;
    action_kind action;
    int value;
};

constexpr int FAULTS_MAX = 16;
fault faults[FAULTS_MAX];
int fault_count = -1;
long calls_seen[CALL_KINDS];

bool find_number(const named_number *table, std::size_t size, const char *name, std::size_t length, int &number)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (std::strlen(table[i].name) == length && std::strncmp(table[i].name, name, length) == 0) {
            number = table[i].number;
            return true;
        }
    }
    return false;
}

[[noreturn]] void refuse(const char *what)
{
    const char prefix[] = "fault shim: cannot read ENVFILL_FAULT: ";
    ssize_t ignored = ::syscall(SYS_write, 2, prefix, sizeof prefix - 1);
    ignored = ::syscall(SYS_write, 2, what, std::strlen(what));
    ignored = ::syscall(SYS_write, 2, "\n", 1);
    (void)ignored;
    _exit(125);
}

// Reads one "call:N:action" starting at `text`; returns where it ended.
const char *parse_fault(const char *text, fault &parsed)
{
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr)
        refuse(text);
    int call = 0;
    while (call < CALL_KINDS && !(std::strlen(call_names[call]) == static_cast<std::size_t>(colon - text) &&
                                  std::strncmp(call_names[call], text, colon - text) == 0))
        ++call;
    if (call == CALL_KINDS)
        refuse(text);
    char *after_number;
    parsed.call = static_cast<call_kind>(call);
    parsed.number = std::strtol(colon + 1, &after_number, 10);
    if (*after_number != ':' || parsed.number < 1)
        refuse(text);
    const char *action = after_number + 1;
    std::size_t length = std::strcspn(action, ",");
    if (length == 5 && std::strncmp(action, "short", 5) == 0)
        parsed.action = Short;
    else if (length == 8 && std::strncmp(action, "modeless", 8) == 0)
        parsed.action = Modeless;
    else if (find_number(error_names, sizeof error_names / sizeof error_names[0], action, length, parsed.value))
        parsed.action = Fail;
    else if (find_number(signal_names, sizeof signal_names / sizeof signal_names[0], action, length, parsed.value))
        parsed.action = Signal;
    else
        refuse(action);
    return action + length;
}

void load_faults()
{
    fault_count = 0;
    const char *text = std::getenv("ENVFILL_FAULT");
    while (text != nullptr && *text != '\0' && fault_count < FAULTS_MAX) {
        text = parse_fault(text, faults[fault_count++]);
        if (*text == ',')
            ++text;
    }
}

// The fault for this call of `call`, or nullptr; counts the call.
const fault *fault_for(call_kind call)
{
    if (fault_count < 0)
        load_faults();
    long number = ++calls_seen[call];
    for (int i = 0; i < fault_count; ++i)
        if (faults[i].call == call && faults[i].number == number)
            return &faults[i];
    return nullptr;
}

// Applies a fault that stops the call; true if the call must fail.
bool strikes(const fault *chosen)
{
    if (chosen == nullptr)
        return false;
    if (chosen->action == Signal) {
        std::raise(chosen->value);
        return false;
    }
    if (chosen->action == Fail) {
        errno = chosen->value;
        return true;
    }
    return false;
}

std::size_t shortened(const fault *chosen, std::size_t size)
{
    if (chosen != nullptr && chosen->action == Short && size > 1)
        return size / 2;
    return size;
}

// The descriptors of files made "modeless", until they close.
constexpr int MODELESS_MAX = 16;
int modeless[MODELESS_MAX];
int modeless_count = 0;

void note_modeless(int descriptor)
{
    if (modeless_count < MODELESS_MAX)
        modeless[modeless_count++] = descriptor;
}

bool is_modeless(int descriptor)
{
    for (int i = 0; i < modeless_count; ++i)
        if (modeless[i] == descriptor)
            return true;
    return false;
}

void forget_modeless(int descriptor)
{
    for (int i = 0; i < modeless_count; ++i)
        if (modeless[i] == descriptor)
            modeless[i] = modeless[--modeless_count];
}

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// What the kernel says of a file, but with mode 0777 for a file made
// "modeless".
template <typename Status>
int stat_as_made(const char *name, int descriptor, Status *status)
{
    static auto real = next_definition<int (*)(int, Status *)>(name);
    int result = real(descriptor, status);
    if (result == 0 && is_modeless(descriptor))
        status->st_mode = (status->st_mode & S_IFMT) | 0777;
    return result;
}

} // namespace

extern "C" {

ssize_t read(int descriptor, void *buffer, size_t size)
{
    static auto real_read = next_definition<ssize_t (*)(int, void *, size_t)>("read");
    const fault *chosen = fault_for(Read);
    if (strikes(chosen))
        return -1;
    return real_read(descriptor, buffer, shortened(chosen, size));
}

ssize_t write(int descriptor, const void *buffer, size_t size)
{
    static auto real_write = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
    if (descriptor == 2)
        return real_write(descriptor, buffer, size);
    const fault *chosen = fault_for(Write);
    if (strikes(chosen))
        return -1;
    return real_write(descriptor, buffer, shortened(chosen, size));
}

int close(int descriptor)
{
    static auto real_close = next_definition<int (*)(int)>("close");
    forget_modeless(descriptor);
    struct stat status;
    if (descriptor <= 2 || (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)))
        return real_close(descriptor);
    // The descriptor is closed even when the call reports a failure, as
    // Linux does after a failed write-back.
    bool fails = strikes(fault_for(Close));
    int error = errno;
    int result = real_close(descriptor);
    if (fails) {
        errno = error;
        return -1;
    }
    return result;
}

int fsync(int descriptor)
{
    static auto real_fsync = next_definition<int (*)(int)>("fsync");
    if (strikes(fault_for(Fsync)))
        return -1;
    return real_fsync(descriptor);
}

// The tool renames relative to a directory descriptor.
int renameat(int from_directory, const char *from, int to_directory, const char *to)
{
    static auto real_renameat = next_definition<int (*)(int, const char *, int, const char *)>("renameat");
    if (strikes(fault_for(Rename)))
        return -1;
    return real_renameat(from_directory, from, to_directory, to);
}

// A new file that takes a name nothing holds yet is renamed so that it
// replaces nothing; that counts as a rename too.
int renameat2(int from_directory, const char *from, int to_directory, const char *to, unsigned flags)
{
    static auto real_renameat2 = next_definition<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    if (strikes(fault_for(Rename)))
        return -1;
    return real_renameat2(from_directory, from, to_directory, to, flags);
}

// A file system without hard links (exFAT) refuses them.
int linkat(int from_directory, const char *from, int to_directory, const char *to, int flags)
{
    static auto real_linkat = next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (strikes(fault_for(Link)))
        return -1;
    return real_linkat(from_directory, from, to_directory, to, flags);
}

// An attribute list that is too long to be handed over at all.
ssize_t flistxattr(int descriptor, char *list, size_t size)
{
    static auto real_flistxattr = next_definition<ssize_t (*)(int, char *, size_t)>("flistxattr");
    if (strikes(fault_for(ListAttributes)))
        return -1;
    return real_flistxattr(descriptor, list, size);
}

// A file system without locks (some network file systems) refuses them.
int flock(int descriptor, int operation)
{
    static auto real_flock = next_definition<int (*)(int, int)>("flock");
    if (strikes(fault_for(Lock)))
        return -1;
    return real_flock(descriptor, operation);
}

// A file system that can reserve no space (exFAT through FUSE) refuses
// fallocate.
int fallocate(int descriptor, int mode, off_t offset, off_t length)
{
    static auto real_fallocate = next_definition<int (*)(int, int, off_t, off_t)>("fallocate");
    if (strikes(fault_for(Fallocate)))
        return -1;
    return real_fallocate(descriptor, mode, offset, length);
}

// A file system that shows every file as someone else's (exFAT through
// FUSE, mounted for all) refuses the user's change of a mode.
int fchmod(int descriptor, mode_t mode)
{
    static auto real_fchmod = next_definition<int (*)(int, mode_t)>("fchmod");
    if (strikes(fault_for(Chmod)))
        return -1;
    return real_fchmod(descriptor, mode);
}

// A file system that cannot make unnamed files refuses O_TMPFILE; every
// other open goes through untouched.
int openat(int directory, const char *path, int flags, ...)
{
    static auto real_openat = next_definition<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && strikes(fault_for(Tmpfile)))
        return -1;
    if ((flags & O_CREAT) == 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return real_openat(directory, path, flags, mode);
    const fault *chosen = fault_for(Create);
    if (strikes(chosen))
        return -1;
    int descriptor = real_openat(directory, path, flags, mode);
    if (descriptor != -1 && chosen != nullptr && chosen->action == Modeless)
        note_modeless(descriptor);
    return descriptor;
}

int fstat(int descriptor, struct stat *status)
{
    return stat_as_made("fstat", descriptor, status);
}

int fstat64(int descriptor, struct stat64 *status)
{
    return stat_as_made("fstat64", descriptor, status);
}

} // extern "C"
