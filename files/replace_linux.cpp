// Replacements on Linux: a new file created beside its target under a
// name nobody else can have taken, and put in the target's place by an
// exchange that is checked on both sides and undone when the other side
// was not the file the run decided on.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/internal_linux.hpp"
#include "files/signals_linux.hpp"

namespace {

constexpr char TEMPORARY_PREFIX[] = ".envfill-";
constexpr int TEMPORARY_SUFFIX_LENGTH = 6;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
// How often an exchange is undone again when another file came back from
// the target's name instead of the new file.
constexpr int UNDO_ATTEMPTS = 8;
constexpr char TEMPORARY_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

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
            arm_removal(directory, name);
            return descriptor;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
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
            disarm_removal();
            return;
        }
        if (!is_replaced_file(directory, record.target->name, new_file) ||
            renameat2(directory, record.temporary_name, directory, record.target->name, RENAME_EXCHANGE) != 0)
            break;
        if (is_replaced_file(directory, record.temporary_name, new_file))
            return;
    }
    disarm_removal();
}

// The file replaced came out, but what went in was not the new file: a
// decoy took the temporary name in the instant before the exchange, and
// the new file lost its last name. The file replaced goes back; the decoy
// is not the run's to remove.
void undo_decoy_exchange(const file_replacement &record)
{
    int directory = record.target->directory;
    renameat2(directory, record.temporary_name, directory, record.target->name, RENAME_EXCHANGE);
    disarm_removal();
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
        disarm_removal();
        return false;
    }
    if (renameat2(directory, record.temporary_name, directory, target_name, RENAME_EXCHANGE) != 0) {
        if (!exchange_unsupported())
            return false;
        // Without an exchange, the checks above and the rename are two
        // steps.
        if (renameat(directory, record.temporary_name, directory, target_name) != 0)
            return false;
        disarm_removal();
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
    disarm_removal();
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

} // namespace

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
    disarm_removal();
    return true;
}
