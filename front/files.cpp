// File-system services for POSIX systems. A replacement works relative to
// the descriptor of the directory that holds its target, so that a name
// resolved once cannot be pointed elsewhere between the checks and the
// rename.
#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "front/files.hpp"

namespace {

// As many links as the kernel follows in one path.
constexpr int LINK_HOPS_MAX = 40;
constexpr char TEMPORARY_PREFIX[] = ".envfill-";
constexpr int TEMPORARY_SUFFIX_LENGTH = 6;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr char TEMPORARY_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr mode_t SPECIAL_BITS = S_ISUID | S_ISGID | S_ISVTX;
// The most that Linux keeps of one file's attribute names, and of one value.
constexpr std::size_t ATTRIBUTE_LIST_SIZE = std::size_t{64} * 1024;
constexpr std::size_t ATTRIBUTE_VALUE_SIZE = std::size_t{64} * 1024;

char attribute_names[ATTRIBUTE_LIST_SIZE];
char attribute_value[ATTRIBUTE_VALUE_SIZE];

// The replacement of this run. The signal handler reads only
// `temporary_exists`, `directory` and `temporary_name`, which are set
// before `temporary_exists` is and while signals are blocked.
int directory = -1;
char target_name[NAME_MAX + 1];
char temporary_name[NAME_MAX + 1];
int temporary_descriptor = -1;
// The target opened for writing, which proves that it may be written.
int target_descriptor = -1;
bool target_existed = false;
struct stat target_status;
volatile std::sig_atomic_t temporary_exists = 0;

// Every signal whose default action ends the process and that can be
// caught. SIGPIPE and SIGXFSZ are ignored instead, so that the write they
// would cut off fails and is reported.
const int fatal_signals[] = {SIGHUP,    SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,    SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
                             SIGSTKFLT,
#endif
                             SIGXCPU,   SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
                             SIGPOLL,
#endif
#ifdef SIGPWR
                             SIGPWR,
#endif
                             SIGSYS};
const int write_stopping_signals[] = {SIGPIPE, SIGXFSZ};

bool same_file_status(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return file_kind::Regular;
    if (S_ISCHR(mode))
        return file_kind::CharacterDevice;
    return file_kind::Other;
}

void identify_status(const struct stat &status, file_identity &identity)
{
    identity = {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
                kind_of(status.st_mode)};
}

extern "C" void discard_replacement_and_die(int signal_number)
{
    discard_replacement();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Puts the handlers in place for the life of the replacement. A signal
// that was ignored when the run began is left ignored: whoever started the
// run asked for that.
void guard_against_signals()
{
    struct sigaction handler {};
    handler.sa_handler = discard_replacement_and_die;
    sigfillset(&handler.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    for (int signal_number : fatal_signals)
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &handler, nullptr);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &handler, nullptr);
    for (int signal_number : write_stopping_signals)
        sigaction(signal_number, &ignore, nullptr);
}

// Blocks every signal while the replacement's bookkeeping changes, so that
// a handler never sees a new file that is not recorded yet, or a name that
// was already renamed.
class signals_blocked {
  public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous);
    }
    ~signals_blocked()
    {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

  private:
    sigset_t previous;
};

// The kernel's link protection: in a sticky directory that anyone may
// write, a link is followed only by its owner or when the directory's owner
// owns it, so that no user can point a name in /tmp at someone else's file.
bool is_shared_sticky(const struct stat &directory_status)
{
    return (directory_status.st_mode & S_ISVTX) != 0 && (directory_status.st_mode & S_IWOTH) != 0;
}

bool link_may_be_followed(int link_directory, const struct stat &link_status)
{
    struct stat directory_status;
    if (fstat(link_directory, &directory_status) != 0)
        return false;
    return !is_shared_sticky(directory_status) || link_status.st_uid == geteuid() ||
           link_status.st_uid == directory_status.st_uid;
}

// True when the last part of a path can name a file: not empty, "." or
// "..", which name directories.
bool is_file_name(const char *last)
{
    return *last != '\0' && std::strcmp(last, ".") != 0 && std::strcmp(last, "..") != 0;
}

// Opens the directory that holds the last name of the path in `remaining`
// (of PATH_MAX bytes, which it overwrites), relative to `base`, which it
// closes, and copies that name to `name` (of NAME_MAX + 1 bytes). -1 if
// the path has no last name that a file could have.
int open_holder(int base, char *remaining, char *name)
{
    char *last_slash = std::strrchr(remaining, '/');
    const char *last = last_slash == nullptr ? remaining : last_slash + 1;
    std::size_t length = std::strlen(last);
    bool usable = is_file_name(last) && length <= NAME_MAX;
    if (usable)
        std::memmove(name, last, length + 1);
    const char *parent = ".";
    if (last_slash == remaining) {
        parent = "/";
    } else if (last_slash != nullptr) {
        *last_slash = '\0';
        parent = remaining;
    }
    int holder = usable ? openat(base, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (base != AT_FDCWD)
        close(base);
    return holder;
}

// Puts the text of the link `name` in `holder` in `remaining` (of PATH_MAX
// bytes); a relative one goes on from `holder`. False if it does not fit.
bool read_link(int holder, const char *name, char *remaining)
{
    ssize_t length = readlinkat(holder, name, remaining, PATH_MAX - 1);
    if (length <= 0 || length >= PATH_MAX - 1)
        return false;
    remaining[length] = '\0';
    return true;
}

// True if `name` in `holder` is a link that may be followed.
bool followable_link(int holder, const char *name)
{
    struct stat link_status;
    return fstatat(holder, name, &link_status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link_status.st_mode) &&
           link_may_be_followed(holder, link_status);
}

// Opens `name` in `holder`. In a shared sticky directory, where anyone may
// have put a link in the file's place at any time, the name is opened as
// it is, and a link fails with ELOOP, to be looked at first. Elsewhere only
// the directory's owners could swap the name, and links are followed as
// the system always follows them.
int open_in(int holder, const char *name, int flags, unsigned mode)
{
    struct stat holder_status;
    if (fstat(holder, &holder_status) != 0)
        return -1;
    if (is_shared_sticky(holder_status))
        flags |= O_NOFOLLOW;
    return openat(holder, name, flags, mode);
}

bool has_last_name(const char *path)
{
    const char *last_slash = std::strrchr(path, '/');
    return is_file_name(last_slash == nullptr ? path : last_slash + 1);
}

// Splits the path in `remaining` (of PATH_MAX bytes, which it overwrites)
// into the directory that holds its last name and that name, following
// links in the last name. On success `directory` holds the open directory
// and `target_name` the name, which need not exist; the target's status is
// in `target_status` when `target_existed`.
bool resolve_target(char *remaining)
{
    int base = AT_FDCWD;
    for (int hop = 0; hop <= LINK_HOPS_MAX; ++hop) {
        int holder = open_holder(base, remaining, target_name);
        if (holder == -1)
            return false;
        base = holder;
        if (fstatat(holder, target_name, &target_status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                break;
            target_existed = false;
            directory = holder;
            return true;
        }
        if (!S_ISLNK(target_status.st_mode)) {
            target_existed = true;
            directory = holder;
            return true;
        }
        if (!link_may_be_followed(holder, target_status) || !read_link(holder, target_name, remaining))
            break;
    }
    close(base);
    return false;
}

// Creates the new file under a name that no one else can have taken.
int create_temporary()
{
    std::memcpy(temporary_name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1);
    char *suffix = temporary_name + sizeof TEMPORARY_PREFIX - 1;
    suffix[TEMPORARY_SUFFIX_LENGTH] = '\0';
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = (static_cast<unsigned long long>(getpid()) << 32) ^
                              static_cast<unsigned long long>(now.tv_nsec) ^
                              static_cast<unsigned long long>(now.tv_sec);
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        unsigned long long value = seed + static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < TEMPORARY_SUFFIX_LENGTH; ++i) {
            suffix[i] = TEMPORARY_ALPHABET[value % (sizeof TEMPORARY_ALPHABET - 1)];
            value /= sizeof TEMPORARY_ALPHABET - 1;
        }
        signals_blocked blocked;
        int descriptor =
            openat(directory, temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (descriptor != -1) {
            temporary_exists = 1;
            return descriptor;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Copies the target's extended attributes, its access control lists among
// them, to the new file, each as far as the file system and the user's
// rights allow. One that cannot be copied is left out: the file then grants
// no more than its mode does.
void carry_over_attributes(int descriptor)
{
    ssize_t list_length = flistxattr(target_descriptor, attribute_names, sizeof attribute_names);
    for (ssize_t at = 0; at < list_length;) {
        const char *name = attribute_names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t value_length = fgetxattr(target_descriptor, name, attribute_value, sizeof attribute_value);
        if (value_length >= 0)
            fsetxattr(descriptor, name, attribute_value, static_cast<std::size_t>(value_length), 0);
    }
}

// The owner, group and mode that the new file takes over. Where the owner
// and group cannot be kept, neither can the setuid, setgid and sticky bits:
// they would then grant someone else's rights.
bool carry_over_ownership(int descriptor)
{
    if (!target_existed) {
        mode_t mask = umask(0);
        umask(mask);
        return fchmod(descriptor, 0666 & ~mask) == 0;
    }
    mode_t mode = target_status.st_mode & 07777;
    // Changing the owner clears the setuid and setgid bits, so the mode is
    // set after it.
    if (fchown(descriptor, target_status.st_uid, target_status.st_gid) != 0)
        mode &= ~SPECIAL_BITS;
    carry_over_attributes(descriptor);
    // An access control list copied above sets the group bits from its
    // mask; the target's mode says the same, and comes last.
    return fchmod(descriptor, mode) == 0;
}

} // namespace

const char *executable_path()
{
    static char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return nullptr;
    path[length] = '\0';
    return path;
}

bool reserve_standard_descriptors()
{
    bool output_closed = false;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (descriptor == 1)
            output_closed = true;
        // The lowest free descriptor is the one being filled. A path-only
        // descriptor refuses every read and write, needs no device file
        // (an image may have no /dev at all), and reopened through
        // /dev/stdin and its kind it is a directory, which no run reads
        // or writes.
        int placeholder = open("/", O_PATH);
        if (placeholder == -1)
            placeholder = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (placeholder != descriptor && placeholder != -1)
            close(placeholder);
    }
    return output_closed;
}

bool identify_path(const char *path, file_identity &identity)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return false;
    identify_status(status, identity);
    return true;
}

bool identify_descriptor(int descriptor, file_identity &identity)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    identify_status(status, identity);
    return true;
}

bool same_identity(const file_identity &first, const file_identity &second)
{
    return first.device == second.device && first.file == second.file;
}

int open_protected(const char *path, int flags, unsigned mode)
{
    char remaining[PATH_MAX];
    std::size_t length = std::strlen(path);
    // A name that is a directory's own leads to no file and no link.
    if (length >= sizeof remaining || !has_last_name(path))
        return open(path, flags, mode);
    std::memcpy(remaining, path, length + 1);
    char name[NAME_MAX + 1];
    int base = AT_FDCWD;
    for (int hop = 0; hop <= LINK_HOPS_MAX; ++hop) {
        int holder = open_holder(base, remaining, name);
        if (holder == -1)
            return -1;
        base = holder;
        int opened = open_in(holder, name, flags, mode);
        if (opened != -1 || errno != ELOOP) {
            close(holder);
            return opened;
        }
        if (!followable_link(holder, name) || !read_link(holder, name, remaining)) {
            errno = EACCES;
            break;
        }
    }
    close(base);
    return -1;
}

int open_replacement(const char *path, const file_identity *expected)
{
    char resolved[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length >= sizeof resolved)
        return -1;
    std::memcpy(resolved, path, length + 1);
    if (!resolve_target(resolved))
        return -1;
    if (target_existed) {
        file_identity found;
        identify_status(target_status, found);
        if (found.kind != file_kind::Regular || (expected != nullptr && !same_identity(found, *expected)))
            return -1;
        // Replacing a file is writing it: the file's own permissions and
        // attributes must allow that, not only the directory's. Opening it
        // without truncating changes nothing, and it stays open until the
        // exit closes it.
        target_descriptor = openat(directory, target_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat probed;
        if (target_descriptor == -1 || fstat(target_descriptor, &probed) != 0 ||
            !same_file_status(probed, target_status))
            return -1;
    } else if (expected != nullptr) {
        return -1;
    }
    guard_against_signals();
    temporary_descriptor = create_temporary();
    if (temporary_descriptor == -1)
        return -1;
    if (!carry_over_ownership(temporary_descriptor)) {
        discard_replacement();
        return -1;
    }
    return temporary_descriptor;
}

bool install_replacement()
{
    bool installed = fsync(temporary_descriptor) == 0;
    installed = close(temporary_descriptor) == 0 && installed;
    if (!installed)
        return false;
    signals_blocked blocked;
    // The name must still lead to the file that was read; if someone has
    // put another file or a link there since, it is not replaced.
    struct stat now;
    if (fstatat(directory, target_name, &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!target_existed || !same_file_status(now, target_status))
            return false;
        if (renameat(directory, temporary_name, directory, target_name) != 0)
            return false;
    } else {
        if (errno != ENOENT || target_existed)
            return false;
        // Nothing that appears under the name meanwhile is replaced.
        if (renameat2(directory, temporary_name, directory, target_name, RENAME_NOREPLACE) != 0)
            return false;
    }
    temporary_exists = 0;
    return true;
}

void discard_replacement()
{
    if (temporary_exists != 0) {
        unlinkat(directory, temporary_name, 0);
        temporary_exists = 0;
    }
}

#endif
