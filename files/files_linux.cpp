// File-system services for Linux. A name is walked once, one entry at a
// time from path-only descriptors, and everything after works relative to
// the directory the walk ended in, so that no one can point the name
// elsewhere between a check and what the check allowed.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "files/files.hpp"
#include "files/signals_linux.hpp"

namespace {

// As many links as the kernel follows in one path.
constexpr int LINK_HOPS_MAX = 40;
// The file system of /proc, whose links the kernel makes itself.
constexpr long PROC_FILE_SYSTEM_MAGIC = 0x9fa0;
constexpr int PATH_ONLY = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr char TEMPORARY_PREFIX[] = ".envfill-";
constexpr int TEMPORARY_SUFFIX_LENGTH = 6;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
// How often an exchange is undone again when another file came back from
// the target's name instead of the new file.
constexpr int UNDO_ATTEMPTS = 8;
constexpr char TEMPORARY_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
// The most that Linux hands over of one file's attribute names, and of one
// value: a list or value that these do not hold cannot be read at all.
constexpr std::size_t ATTRIBUTE_LIST_SIZE = std::size_t{64} * 1024;
constexpr std::size_t ATTRIBUTE_VALUE_SIZE = std::size_t{64} * 1024;

char attribute_names[ATTRIBUTE_LIST_SIZE];
char attribute_value[ATTRIBUTE_VALUE_SIZE];

// What the signal handler needs to remove the new file, set while signals
// are blocked, `armed` last.
struct pending_removal {
    volatile std::sig_atomic_t armed;
    int directory;
    char name[NAME_MAX + 1];
};
pending_removal removal{0, -1, {}};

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

file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return file_kind::Regular;
    if (S_ISCHR(mode))
        return file_kind::CharacterDevice;
    if (S_ISFIFO(mode))
        return file_kind::Fifo;
    if (S_ISDIR(mode))
        return file_kind::Directory;
    return file_kind::Other;
}

file_identity identity_of(const struct stat &status)
{
    return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
            kind_of(status.st_mode)};
}

bool same_status(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool is_identity(const struct stat &status, const file_identity &identity)
{
    return identity.kind != file_kind::Missing && static_cast<unsigned long long>(status.st_dev) == identity.device &&
           static_cast<unsigned long long>(status.st_ino) == identity.file;
}

// A descriptor that someone else has made non-blocking says "try again"
// instead of waiting; the run waits as it would have.
bool wait_until_ready(int descriptor, bool for_writing)
{
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    pollfd ready{descriptor, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    while (poll(&ready, 1, -1) == -1)
        if (errno != EINTR)
            return false;
    return true;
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

// A sticky directory that anyone may write: anyone may have put a name
// there, and only their own files are safe to follow or write into.
bool is_shared_sticky(const struct stat &directory_status)
{
    return (directory_status.st_mode & S_ISVTX) != 0 && (directory_status.st_mode & S_IWOTH) != 0;
}

// The kernel's link protection: in a shared sticky directory a link is
// followed only when the user or the directory's owner owns it, so that no
// user can point a name in /tmp at someone else's file.
bool link_may_be_followed(const struct stat &directory_status, const struct stat &link_status)
{
    return !is_shared_sticky(directory_status) || link_status.st_uid == geteuid() ||
           link_status.st_uid == directory_status.st_uid;
}

// An advisory lock that other runs of the tool wait for, held until the
// descriptor closes. Where the file system has no locks, runs go on
// without.
bool lock_exclusively(int descriptor)
{
    int locked;
    do
        locked = flock(descriptor, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked == 0 || errno == ENOLCK || errno == EOPNOTSUPP;
}

bool made_by_the_kernel(int directory)
{
    struct statfs file_system {};
    return fstatfs(directory, &file_system) == 0 && file_system.f_type == PROC_FILE_SYSTEM_MAGIC;
}

unsigned long long name_hash(const char *name, std::size_t length)
{
    unsigned long long hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(name[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Where a walk is: the directory it is in, open path-only, and its status.
struct walk_position {
    int directory;
    struct stat status;
};

bool enter(walk_position &position, int directory)
{
    if (position.directory != -1)
        close(position.directory);
    position.directory = directory;
    return directory != -1 && fstat(directory, &position.status) == 0;
}

bool note_entry(name_trail &trail, const walk_position &position, const char *name, std::size_t length,
                const struct stat *held)
{
    if (trail.count == TRAIL_ENTRIES_MAX) {
        errno = ELOOP;
        return false;
    }
    trail.entries[trail.count++] = {static_cast<unsigned long long>(position.status.st_dev),
                                    static_cast<unsigned long long>(position.status.st_ino), name_hash(name, length),
                                    held == nullptr ? 0 : static_cast<unsigned long long>(held->st_dev),
                                    held == nullptr ? 0 : static_cast<unsigned long long>(held->st_ino)};
    return true;
}

// Replaces the walked part of `path` (of PATH_MAX bytes), up to `rest`, by
// the text of the link `link`; false if it does not fit.
bool splice_link(int link, char *path, const char *rest)
{
    char text[PATH_MAX];
    ssize_t length = readlinkat(link, "", text, sizeof text);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::size_t rest_length = std::strlen(rest);
    std::size_t total = static_cast<std::size_t>(length) + (rest_length > 0 ? 1 + rest_length : 0);
    if (total >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    // `rest` lies in `path`: it moves first.
    if (rest_length > 0) {
        std::memmove(path + length + 1, rest, rest_length + 1);
        path[length] = '/';
    } else {
        path[length] = '\0';
    }
    std::memcpy(path, text, static_cast<std::size_t>(length));
    return true;
}

// The place of the last entry, `name` in the walk's directory, which holds
// `found` (open path-only, -1 for nothing).
bool settle(resolved_place &place, walk_position &position, const char *name, std::size_t length, int found,
            bool through_kernel_link)
{
    place.directory = position.directory;
    position.directory = -1;
    std::memcpy(place.name, name, length);
    place.name[length] = '\0';
    place.through_kernel_link = through_kernel_link;
    place.found = found;
    place.identity = {0, 0, file_kind::Missing};
    place.foreign_in_shared_sticky = false;
    if (found == -1)
        return true;
    struct stat status;
    if (fstat(found, &status) != 0)
        return false;
    place.identity = identity_of(status);
    place.foreign_in_shared_sticky =
        is_shared_sticky(position.status) && status.st_uid != geteuid() && status.st_uid != position.status.st_uid;
    return true;
}

// One entry of the path being walked.
struct path_entry {
    char name[NAME_MAX + 1];
    std::size_t length;
    // What follows it, past the slashes.
    char *rest;
    bool last;
};

// Takes the entry at `cursor`. False, with errno set, when the path ends
// in a directory's own name or with a slash (it names no file), or an
// entry is longer than a name can be.
bool take_entry(char *cursor, path_entry &entry)
{
    while (*cursor == '/')
        ++cursor;
    entry.length = std::strcspn(cursor, "/");
    entry.rest = cursor + entry.length;
    while (*entry.rest == '/')
        ++entry.rest;
    entry.last = *entry.rest == '\0';
    bool ends_in_slash = cursor[entry.length] == '/';
    bool dots = (entry.length == 1 && cursor[0] == '.') || (entry.length == 2 && cursor[0] == '.' && cursor[1] == '.');
    if (entry.length == 0 || (entry.last && (dots || ends_in_slash))) {
        errno = EISDIR;
        return false;
    }
    if (entry.length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(entry.name, cursor, entry.length);
    entry.name[entry.length] = '\0';
    return true;
}

// Where a walk goes on from after an entry.
enum class walk_step { GoOn, Arrived, Failed };

// A walk through a path, from the directory it is in.
struct path_walk {
    walk_position position;
    // The path still to walk, of PATH_MAX bytes, from `cursor`.
    char *path;
    char *cursor;
    int hops;
    resolved_place &place;
    name_trail &trail;
};

walk_step failed_with(int descriptor)
{
    int error = errno;
    if (descriptor != -1)
        close(descriptor);
    errno = error;
    return walk_step::Failed;
}

// A link made by the kernel, in /proc: its text need not be a path (a
// pipe's is "pipe:[...]"), and no user can plant one: the kernel follows
// it. What it leads to is what the entry holds.
walk_step through_kernel_link(path_walk &walk, const path_entry &entry)
{
    int followed = openat(walk.position.directory, entry.name, O_PATH | O_CLOEXEC);
    struct stat status;
    if (followed == -1 || fstat(followed, &status) != 0 ||
        !note_entry(walk.trail, walk.position, entry.name, entry.length, &status))
        return failed_with(followed);
    if (entry.last)
        return settle(walk.place, walk.position, entry.name, entry.length, followed, true) ? walk_step::Arrived
                                                                                           : walk_step::Failed;
    if (!enter(walk.position, followed))
        return walk_step::Failed;
    walk.cursor = entry.rest;
    return walk_step::GoOn;
}

// Goes on through the link `link` (open path-only, closed here), which the
// entry holds.
walk_step through_link(path_walk &walk, const path_entry &entry, int link, const struct stat &status)
{
    if (++walk.hops > LINK_HOPS_MAX) {
        errno = ELOOP;
        return failed_with(link);
    }
    if (!link_may_be_followed(walk.position.status, status)) {
        errno = EACCES;
        return failed_with(link);
    }
    if (made_by_the_kernel(walk.position.directory)) {
        close(link);
        return through_kernel_link(walk, entry);
    }
    if (!note_entry(walk.trail, walk.position, entry.name, entry.length, &status) ||
        !splice_link(link, walk.path, entry.rest))
        return failed_with(link);
    close(link);
    walk.cursor = walk.path;
    if (*walk.path == '/' && !enter(walk.position, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))
        return walk_step::Failed;
    return walk_step::GoOn;
}

// Takes one entry of the path and goes past it.
walk_step step_through(path_walk &walk)
{
    path_entry entry;
    if (!take_entry(walk.cursor, entry))
        return walk_step::Failed;
    if (entry.length == 1 && entry.name[0] == '.') {
        walk.cursor = entry.rest;
        return walk_step::GoOn;
    }
    int opened = openat(walk.position.directory, entry.name, PATH_ONLY);
    if (opened == -1) {
        if (!entry.last || errno != ENOENT || !note_entry(walk.trail, walk.position, entry.name, entry.length, nullptr))
            return walk_step::Failed;
        return settle(walk.place, walk.position, entry.name, entry.length, -1, false) ? walk_step::Arrived
                                                                                      : walk_step::Failed;
    }
    struct stat status;
    if (fstat(opened, &status) != 0)
        return failed_with(opened);
    if (S_ISLNK(status.st_mode))
        return through_link(walk, entry, opened, status);
    if (!note_entry(walk.trail, walk.position, entry.name, entry.length, &status))
        return failed_with(opened);
    if (entry.last)
        return settle(walk.place, walk.position, entry.name, entry.length, opened, false) ? walk_step::Arrived
                                                                                          : walk_step::Failed;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return failed_with(opened);
    }
    if (!enter(walk.position, opened))
        return walk_step::Failed;
    walk.cursor = entry.rest;
    return walk_step::GoOn;
}

// Creates the new file under a name that no one else can have taken.
int create_temporary(int directory, char *name, mode_t mode)
{
    std::memcpy(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1);
    char *suffix = name + sizeof TEMPORARY_PREFIX - 1;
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
        int descriptor = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor != -1) {
            removal.directory = directory;
            std::memcpy(removal.name, name, std::strlen(name) + 1);
            removal.armed = 1;
            return descriptor;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Copies every extended attribute of `source` to `descriptor`, and tells
// whether an access control list was among them. An attribute that cannot
// be read or written fails the copy: the run then fails rather than hand
// over a file with less than it had.
bool copy_attributes(int source, int descriptor, bool &copied_access_acl)
{
    copied_access_acl = false;
    ssize_t list_length = flistxattr(source, attribute_names, sizeof attribute_names);
    if (list_length < 0)
        return errno == ENOTSUP;
    for (ssize_t at = 0; at < list_length;) {
        const char *name = attribute_names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t value_length = fgetxattr(source, name, attribute_value, sizeof attribute_value);
        if (value_length < 0 && errno == ENODATA)
            continue;
        if (value_length < 0 ||
            fsetxattr(descriptor, name, attribute_value, static_cast<std::size_t>(value_length), 0) != 0)
            return false;
        copied_access_acl = copied_access_acl || std::strcmp(name, ACCESS_ACL) == 0;
    }
    return true;
}

// The owner, group, mode and attributes that the new file takes over. The
// group is kept whenever the user may set it, on its own if the owner
// cannot be kept; a setuid or setgid bit goes with the owner or group it
// would grant.
bool carry_over_ownership(file_replacement &record)
{
    // A run that fails before the end never opens the target at all.
    if (record.attribute_source == -1)
        record.attribute_source = openat(record.target->directory, record.target->name,
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // The target as it is now: its owner may have changed its mode or
    // owner while the run went on, and the new file follows that.
    // Runs that replace one file go one at a time from here to the end:
    // each then finds the file it read still in place, or fails, and no
    // run's exchange is undone by another's.
    struct stat source_status;
    if (record.attribute_source == -1 || !lock_exclusively(record.attribute_source) ||
        fstat(record.attribute_source, &source_status) != 0 || !is_identity(source_status, record.replaced))
        return false;
    record.owner = source_status.st_uid;
    record.group = source_status.st_gid;
    record.mode = source_status.st_mode;
    mode_t mode = static_cast<mode_t>(record.mode) & 07777;
    uid_t owner = static_cast<uid_t>(record.owner);
    gid_t group = static_cast<gid_t>(record.group);
    // Changing the owner clears the setuid and setgid bits, and a written
    // file loses its capabilities: both are set after them.
    if (fchown(record.descriptor, owner, group) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID);
        if (fchown(record.descriptor, static_cast<uid_t>(-1), group) != 0)
            mode &= ~static_cast<mode_t>(S_ISGID);
    }
    bool copied_access_acl = false;
    if (!copy_attributes(record.attribute_source, record.descriptor, copied_access_acl))
        return false;
    // A default ACL of the directory gave the new file an access ACL of its
    // own; the target had none, and neither may the file that replaces it.
    if (!copied_access_acl && fremovexattr(record.descriptor, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
        return false;
    // An access control list sets the group bits from its mask; the
    // target's mode says the same, and comes last.
    return fchmod(record.descriptor, mode) == 0;
}

bool is_replaced_file(int directory, const char *name, const file_identity &replaced)
{
    struct stat status;
    return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && is_identity(status, replaced);
}

bool exchange_unsupported()
{
    return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP;
}

bool still_linked(int found)
{
    struct stat status;
    return fstat(found, &status) == 0 && status.st_nlink > 0;
}

// After an exchange that put aside another file than the one replaced
// (someone renamed or exchanged a file in meanwhile): puts that file back
// and leaves the new file under the temporary name, for
// discard_replacement. Should someone have renamed a file over the new one
// meanwhile, the file put aside is one that their rename would have
// removed had the run not been there, and it goes. Anything else left
// under the temporary name is not the run's to remove.
void undo_exchange(const file_replacement &record, const file_identity &new_file)
{
    int directory = record.target->directory;
    // A file renamed into the target's name in the instant before the
    // exchange back comes out under the temporary name instead of the new
    // file: it goes back in and the exchange is tried again, a few times,
    // so that a busy renamer does not leave its file under that name.
    for (int attempt = 0; attempt < UNDO_ATTEMPTS; ++attempt) {
        if (!still_linked(record.temporary_found)) {
            unlinkat(directory, record.temporary_name, 0);
            removal.armed = 0;
            return;
        }
        if (!is_replaced_file(directory, record.target->name, new_file) ||
            renameat2(directory, record.temporary_name, directory, record.target->name, RENAME_EXCHANGE) != 0)
            break;
        if (is_replaced_file(directory, record.temporary_name, new_file))
            return;
    }
    removal.armed = 0;
}

// The file replaced came out, but what went in was not the new file: a
// decoy took the temporary name in the instant before the exchange, and
// the new file lost its last name. The file replaced goes back; the decoy
// is not the run's to remove.
void undo_decoy_exchange(const file_replacement &record)
{
    int directory = record.target->directory;
    renameat2(directory, record.temporary_name, directory, record.target->name, RENAME_EXCHANGE);
    removal.armed = 0;
}

// Puts the new file in place of an existing target by exchanging the two,
// then checks both sides: what came out is the file replaced, and what
// went in is the new file.
bool exchange_with_target(file_replacement &record, const file_identity &new_file)
{
    int directory = record.target->directory;
    const char *target_name = record.target->name;
    // Most changes under either name show here, before anything moved.
    if (!is_replaced_file(directory, target_name, record.replaced))
        return false;
    if (!is_replaced_file(directory, record.temporary_name, new_file)) {
        // Whatever holds the name now is someone else's.
        removal.armed = 0;
        return false;
    }
    if (renameat2(directory, record.temporary_name, directory, target_name, RENAME_EXCHANGE) != 0) {
        if (!exchange_unsupported())
            return false;
        // Without an exchange, the checks above and the rename are two
        // steps.
        if (renameat(directory, record.temporary_name, directory, target_name) != 0)
            return false;
        removal.armed = 0;
        return true;
    }
    if (!is_replaced_file(directory, record.temporary_name, record.replaced)) {
        undo_exchange(record, new_file);
        return false;
    }
    if (!still_linked(record.temporary_found)) {
        undo_decoy_exchange(record);
        return false;
    }
    removal.armed = 0;
    unlinkat(directory, record.temporary_name, 0);
    return true;
}

// Gives the new file a name that nothing holds yet.
bool take_free_name(const file_replacement &record)
{
    int directory = record.target->directory;
    const char *target_name = record.target->name;
    if (renameat2(directory, record.temporary_name, directory, target_name, RENAME_NOREPLACE) == 0)
        return true;
    if (!exchange_unsupported())
        return false;
    // A link cannot replace anything either.
    if (linkat(directory, record.temporary_name, directory, target_name, 0) != 0)
        return false;
    unlinkat(directory, record.temporary_name, 0);
    return true;
}

// Opens what the walk found at `place`. A descriptor handed to the run,
// reached through a kernel link, opens as it always has. A FIFO may keep
// the open waiting for its other end, so it is opened only when it is the
// user's own, and then through the walk's own descriptor of it, so that
// no FIFO put in its place meanwhile can hold the run. Anything else opens
// by name, without following a link the walk did not follow and without
// waiting: whatever took the name meanwhile (another user's FIFO
// included) opens at once or fails, and is told apart by its identity.
int open_decided(const resolved_place &place, int access)
{
    int flags = access | O_NOCTTY | O_CLOEXEC;
    int descriptor;
    if (place.through_kernel_link) {
        do
            descriptor = openat(place.directory, place.name, flags);
        while (descriptor == -1 && errno == EINTR);
        return descriptor;
    }
    if (place.identity.kind == file_kind::Fifo) {
        struct stat status;
        if (place.found == -1 || fstat(place.found, &status) != 0 || status.st_uid != geteuid()) {
            errno = EACCES;
            return -1;
        }
        char found_path[64];
        std::snprintf(found_path, sizeof found_path, "/proc/self/fd/%d", place.found);
        do
            descriptor = open(found_path, flags);
        while (descriptor == -1 && errno == EINTR);
        return descriptor;
    }
    do
        descriptor = openat(place.directory, place.name, flags | O_NOFOLLOW | O_NONBLOCK);
    while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

// The reads and writes of a run wait as they would on any descriptor.
bool restore_blocking(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    return flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Opens an output that exists, without creating anything, and keeps it
// only if it is `expected` (or, for a name found empty, a regular file)
// and not someone else's file in a shared sticky directory, as decided
// from what is open.
int open_existing_output(const resolved_place &place, const file_identity *expected)
{
    int descriptor = open_decided(place, O_WRONLY);
    if (descriptor == -1)
        return -1;
    struct stat status;
    struct stat directory_status;
    bool kept = fstat(descriptor, &status) == 0 && fstat(place.directory, &directory_status) == 0 &&
                (expected != nullptr ? is_identity(status, *expected) : S_ISREG(status.st_mode)) &&
                !(is_shared_sticky(directory_status) && status.st_uid != geteuid() &&
                  status.st_uid != directory_status.st_uid) &&
                restore_blocking(descriptor);
    if (!kept) {
        close(descriptor);
        errno = EACCES;
        return -1;
    }
    return descriptor;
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

bool write_all(int descriptor, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(descriptor, text, length);
        if (written < 0 && (errno == EINTR || wait_until_ready(descriptor, true)))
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
    for (;;) {
        ssize_t got = read(descriptor, buffer, size);
        if (got >= 0 || (errno != EINTR && !wait_until_ready(descriptor, false)))
            return static_cast<long>(got);
    }
}

bool close_descriptor(int descriptor)
{
    return close(descriptor) == 0;
}

bool same_file(const file_identity &first, const file_identity &second)
{
    return first.kind != file_kind::Missing && second.kind != file_kind::Missing && first.device == second.device &&
           first.file == second.file;
}

bool path_leads_to_descriptor(const char *path, int descriptor)
{
    struct stat open_status;
    struct stat named_status;
    return fstat(descriptor, &open_status) == 0 && S_ISREG(open_status.st_mode) && stat(path, &named_status) == 0 &&
           same_status(open_status, named_status);
}

bool identify_descriptor(int descriptor, file_identity &identity)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    identity = identity_of(status);
    return true;
}

bool resolve_place(const char *path, resolved_place &place, name_trail &trail)
{
    trail.count = 0;
    place.directory = -1;
    place.found = -1;
    place.identity = {0, 0, file_kind::Missing};
    char walked[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof walked) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    std::memcpy(walked, path, length + 1);
    path_walk walk{{-1, {}}, walked, walked, 0, place, trail};
    walk_step step = enter(walk.position, open(*path == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC))
                         ? walk_step::GoOn
                         : walk_step::Failed;
    while (step == walk_step::GoOn)
        step = step_through(walk);
    bool resolved = step == walk_step::Arrived;
    if (walk.position.directory != -1) {
        int error = errno;
        close(walk.position.directory);
        errno = error;
    }
    if (!resolved) {
        place.directory = -1;
        place.found = -1;
    }
    return resolved;
}

bool may_add_files_beside(const resolved_place &place)
{
    return faccessat(place.directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool may_write_found(const resolved_place &place)
{
    return faccessat(place.directory, place.name, W_OK, AT_EACCESS) == 0;
}

int open_template_at(const resolved_place &place)
{
    int descriptor = open_decided(place, O_RDONLY);
    if (descriptor == -1)
        return -1;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) || !is_identity(status, place.identity) ||
        !restore_blocking(descriptor)) {
        close(descriptor);
        errno = EISDIR;
        return -1;
    }
    return descriptor;
}

int open_output_at(const resolved_place &place)
{
    if (place.identity.kind != file_kind::Missing)
        return open_existing_output(place, &place.identity);
    // Nothing may take the name between the walk and the open: a file
    // someone else makes there meanwhile is opened only as an existing
    // file would be, with every check that applies to one.
    int descriptor;
    do
        descriptor =
            openat(place.directory, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    while (descriptor == -1 && errno == EINTR);
    if (descriptor != -1 || errno != EEXIST)
        return descriptor;
    return open_existing_output(place, nullptr);
}

bool truncate_output(int descriptor)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    // Devices and FIFOs have nothing to empty.
    if (!S_ISREG(status.st_mode))
        return true;
    // Held until the descriptor closes at the end of the run: another run
    // streaming to this file waits, so the file ends holding one whole
    // expansion, not two interleaved.
    return lock_exclusively(descriptor) && ftruncate(descriptor, 0) == 0;
}

int open_replacement(const resolved_place &target, int attribute_source, file_replacement &record)
{
    // The caller may close its own descriptor before the end.
    int source = attribute_source == -1 ? -1 : fcntl(attribute_source, F_DUPFD_CLOEXEC, 3);
    record = {&target, target.identity, source, 0, 0, 0, -1, -1, {}};
    bool exists = target.identity.kind != file_kind::Missing;
    if (exists) {
        struct stat status;
        // Replacing a file is writing it: the file's own permissions must
        // allow that, not only the directory's, and proving it must not
        // open it for writing (a watcher would take that for a change).
        if (target.identity.kind != file_kind::Regular ||
            faccessat(target.directory, target.name, W_OK, AT_EACCESS) != 0 ||
            fstatat(target.directory, target.name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !is_identity(status, target.identity))
            return -1;
        struct stat source_status;
        if (record.attribute_source != -1 &&
            (fstat(record.attribute_source, &source_status) != 0 || !same_status(source_status, status)))
            return -1;
        record.owner = status.st_uid;
        record.group = status.st_gid;
        record.mode = status.st_mode;
    }
    guard_against_signals();
    // A new output gets what open(O_CREAT) gives: the umask, or the
    // directory's default ACL, applied to 0666. One that replaces a file
    // starts as the user's alone and takes the target's at the end.
    record.descriptor = create_temporary(target.directory, record.temporary_name, exists ? 0600 : 0666);
    if (record.descriptor == -1)
        return -1;
    // What became of the new file can be told after it left its name.
    record.temporary_found = openat(target.directory, record.temporary_name, PATH_ONLY);
    struct stat created;
    struct stat found;
    if (record.temporary_found == -1 || fstat(record.descriptor, &created) != 0 ||
        fstat(record.temporary_found, &found) != 0 || !same_status(created, found))
        return -1;
    return record.descriptor;
}

bool install_replacement(file_replacement &record)
{
    bool exists = record.replaced.kind != file_kind::Missing;
    if (exists && !carry_over_ownership(record))
        return false;
    file_identity new_file{};
    if (!identify_descriptor(record.descriptor, new_file))
        return false;
    // The new file is locked too, through a descriptor kept open to the
    // end: a run that finds it in place the moment it goes in waits to
    // replace it until this run has seen its own exchange through.
    int new_file_lock = fcntl(record.descriptor, F_DUPFD_CLOEXEC, 3);
    if (new_file_lock == -1 || !lock_exclusively(new_file_lock))
        return false;
    bool durable = fsync(record.descriptor) == 0;
    durable = close(record.descriptor) == 0 && durable;
    record.descriptor = -1;
    if (!durable)
        return false;
    signals_blocked blocked;
    if (exists)
        return exchange_with_target(record, new_file);
    if (!take_free_name(record))
        return false;
    removal.armed = 0;
    return true;
}

void discard_replacement()
{
    if (removal.armed != 0) {
        unlinkat(removal.directory, removal.name, 0);
        removal.armed = 0;
    }
}
