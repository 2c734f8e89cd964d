// Replacements on Linux: a new file created beside its target under a
// name nobody else can have taken, and put in the target's place by an
// exchange that is checked on both sides and undone when the other side
// was not the file the run decided on.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/internal_linux.hpp"
#include "files/signals_linux.hpp"
#include "files/temporary_name.hpp"

namespace {

constexpr char TEMPORARY_PREFIX[] = ".envfill-";
constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 6;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
// How often an exchange is undone again when another file came back from
// the target's name instead of the new file.
constexpr int UNDO_ATTEMPTS = 8;

// Creates the new file under a name that no one else can have taken.
file_failure create_temporary(int directory, char *name, mode_t mode, int &descriptor)
{
    std::memcpy(name, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1);
    char *suffix = name + sizeof TEMPORARY_PREFIX - 1;
    std::uint64_t seed = temporary_name_seed();
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        fill_temporary_suffix(suffix, TEMPORARY_SUFFIX_LENGTH, seed, attempt, TEMPORARY_NAME_ALPHABET);
        signals_blocked blocked;
        descriptor = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor != -1) {
            arm_removal(directory, name);
            return NO_FAILURE;
        }
        if (errno != EEXIST)
            return system_failure(errno);
    }
    return system_failure(EEXIST);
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
void undo_exchange(const file_replacement &record)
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
        if (!is_replaced_file(directory, record.target->name, record.installed))
            break;
        at_race_point(race_point::BeforeUndo);
        if (renameat2(directory, record.temporary_name, directory, record.target->name, RENAME_EXCHANGE) != 0)
            break;
        if (is_replaced_file(directory, record.temporary_name, record.installed))
            return;
    }
    disarm_removal();
}

// The file replaced came out, but what went in was not the new file: a
// decoy took the temporary name in the instant before the exchange. The
// file replaced goes back; the decoy is not the run's to remove.
void undo_decoy_exchange(const file_replacement &record)
{
    int directory = record.target->directory;
    renameat2(directory, record.temporary_name, directory, record.target->name, RENAME_EXCHANGE);
    disarm_removal();
}

// Puts the new file in place of an existing target by exchanging the two,
// then checks both sides: what came out is the file replaced, and what
// went in is the new file. The file replaced stays under the temporary
// name until the replacement is settled.
file_failure exchange_with_target(file_replacement &record)
{
    int directory = record.target->directory;
    const char *target_name = record.target->name;
    // Most changes under either name show here, before anything moved.
    if (!is_replaced_file(directory, target_name, record.replaced))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    if (!is_replaced_file(directory, record.temporary_name, record.installed)) {
        // Whatever holds the name now is someone else's.
        disarm_removal();
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    at_race_point(race_point::BeforeExchange);
    if (renameat2(directory, record.temporary_name, directory, target_name, RENAME_EXCHANGE) != 0) {
        if (!exchange_unsupported())
            return system_failure(errno);
        // Without an exchange, the checks above and the rename are two
        // steps, and the file replaced is gone at once.
        if (renameat2(directory, record.temporary_name, directory, target_name, 0) != 0)
            return system_failure(errno);
        disarm_removal();
        return NO_FAILURE;
    }
    if (!is_replaced_file(directory, record.temporary_name, record.replaced)) {
        undo_exchange(record);
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    // What went in must be the new file itself: a decoy put under the
    // temporary name in the instant before went in instead, whether the new
    // file was removed or only renamed away.
    if (!is_replaced_file(directory, target_name, record.installed)) {
        undo_decoy_exchange(record);
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    }
    record.settling = settle_kind::PutAside;
    return NO_FAILURE;
}

bool links_refused()
{
    return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK;
}

// Where the file system can neither rename without replacing nor link
// (exFAT, some network file systems), the name is taken first by an empty
// file of mode 0, created only if nothing holds the name and locked as any
// target is, and the new file is renamed over it once it is seen still in
// place. What remains is the instant between that look and the rename: a
// file someone else renames over the placeholder then is replaced.
file_failure take_name_by_placeholder(const file_replacement &record)
{
    int directory = record.target->directory;
    const char *target_name = record.target->name;
    int placeholder =
        openat(directory, target_name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (placeholder == -1)
        return system_failure(errno);
    struct stat held {};
    struct stat named {};
    file_failure taken = fstat(placeholder, &held) == 0 ? lock_file(placeholder, 0) : system_failure(errno);
    if (!failed(taken)) {
        at_race_point(race_point::BeforeNaming);
        if (fstatat(directory, target_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_status(held, named))
            taken = own_failure(ANOTHER_FILE_IN_ITS_PLACE);
        else if (renameat2(directory, record.temporary_name, directory, target_name, 0) != 0)
            taken = system_failure(errno);
    }
    // A placeholder left under the name goes; one renamed elsewhere is
    // someone else's business now.
    if (failed(taken) && held.st_ino != 0 && fstatat(directory, target_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_status(held, named))
        unlinkat(directory, target_name, 0);
    close(placeholder);
    return taken;
}

// Gives the new file a name that nothing holds yet.
file_failure take_free_name(const file_replacement &record)
{
    int directory = record.target->directory;
    const char *target_name = record.target->name;
    at_race_point(race_point::BeforeNaming);
    if (renameat2(directory, record.temporary_name, directory, target_name, RENAME_NOREPLACE) == 0)
        return NO_FAILURE;
    if (!exchange_unsupported())
        return system_failure(errno);
    // A link cannot replace anything either.
    if (linkat(directory, record.temporary_name, directory, target_name, 0) == 0) {
        unlinkat(directory, record.temporary_name, 0);
        return NO_FAILURE;
    }
    if (!links_refused())
        return system_failure(errno);
    return take_name_by_placeholder(record);
}

// Opens what the new file takes its owner, mode and attributes from, and
// what holds the target's lock at the end, when the run did not hold it
// from the start: a target it may read, opened for reading; one it may
// only write (mode 0200), opened for writing now that the run has
// succeeded.
file_failure open_attribute_source(file_replacement &record)
{
    if (record.attribute_source != -1)
        return NO_FAILURE;
    file_failure opened = open_existing_at(*record.target, &record.replaced, O_RDONLY, record.attribute_source);
    if (failed(opened) && opened.system_error == EACCES)
        opened = open_existing_at(*record.target, &record.replaced, O_WRONLY, record.attribute_source);
    if (failed(opened) && opened.own_reason == NAME_CHANGED)
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    return opened;
}

} // namespace

file_failure open_replacement(const resolved_place &target, int attribute_source, file_replacement &record)
{
    // The caller may close its own descriptor before the end.
    int source = attribute_source == -1 ? -1 : fcntl(attribute_source, F_DUPFD_CLOEXEC, 3);
    record = {&target, target.identity, source, 0, 0, 0, -1, -1, {}, {0, 0, file_kind::Missing}, settle_kind::None};
    if (attribute_source != -1 && source == -1)
        return system_failure(errno);
    bool exists = target.identity.kind != file_kind::Missing;
    if (exists) {
        struct stat status;
        // Replacing a file is writing it: the file's own permissions must
        // allow that, not only the directory's, and proving it must not
        // open it for writing (a watcher would take that for a change).
        if (target.identity.kind != file_kind::Regular)
            return own_failure(NAME_CHANGED);
        if (faccessat(target.directory, target.name, W_OK, AT_EACCESS) != 0 ||
            fstatat(target.directory, target.name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return system_failure(errno);
        if (!is_identity(status, target.identity))
            return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
        struct stat source_status;
        if (record.attribute_source != -1 && fstat(record.attribute_source, &source_status) != 0)
            return system_failure(errno);
        if (record.attribute_source != -1 && !same_status(source_status, status))
            return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
        record.owner = status.st_uid;
        record.group = status.st_gid;
        record.mode = status.st_mode;
    }
    guard_against_signals();
    // A new output gets what open(O_CREAT) gives: the umask, or the
    // directory's default ACL, applied to 0666. One that replaces a file
    // starts as the user's alone and takes the target's at the end.
    file_failure created =
        create_temporary(target.directory, record.temporary_name, exists ? 0600 : 0666, record.descriptor);
    if (failed(created))
        return created;
    // What became of the new file can be told after it left its name.
    record.temporary_found = openat(target.directory, record.temporary_name, PATH_ONLY);
    struct stat written;
    struct stat found;
    if (record.temporary_found == -1 || fstat(record.descriptor, &written) != 0 ||
        fstat(record.temporary_found, &found) != 0)
        return system_failure(errno);
    if (!same_status(written, found))
        return own_failure(ANOTHER_FILE_IN_ITS_PLACE);
    record.installed = identity_of(written);
    return NO_FAILURE;
}

file_failure install_replacement(file_replacement &record)
{
    bool exists = record.replaced.kind != file_kind::Missing;
    if (exists) {
        // Runs that replace one file go one at a time from here to the
        // end, whether or not they held the lock from the start: each then
        // finds the file it read still in place, or fails, and no run's
        // exchange is undone by another's.
        file_failure source = open_attribute_source(record);
        if (!failed(source))
            source = lock_file(record.attribute_source, LOCK_WAIT_SECONDS);
        struct stat status;
        if (!failed(source) && fstat(record.attribute_source, &status) != 0)
            source = system_failure(errno);
        if (!failed(source) && !is_identity(status, record.replaced))
            source = own_failure(ANOTHER_FILE_IN_ITS_PLACE);
        if (!failed(source))
            source = carry_over_ownership(record);
        if (failed(source))
            return source;
    }
    // The new file is locked too, through a descriptor kept open to the
    // end: a run that finds it in place the moment it goes in waits to
    // replace it until this run has seen its own exchange through.
    int new_file_lock = fcntl(record.descriptor, F_DUPFD_CLOEXEC, 3);
    if (new_file_lock == -1)
        return system_failure(errno);
    file_failure locked = lock_file(new_file_lock, 0);
    if (failed(locked))
        return locked;
    int synced = fsync(record.descriptor) == 0 ? 0 : errno;
    int closed = close(record.descriptor) == 0 ? 0 : errno;
    record.descriptor = -1;
    if (synced != 0 || closed != 0)
        return system_failure(synced != 0 ? synced : closed);
    signals_blocked blocked;
    if (exists)
        return exchange_with_target(record);
    file_failure named = take_free_name(record);
    if (failed(named))
        return named;
    disarm_removal();
    record.settling = settle_kind::Created;
    return NO_FAILURE;
}

void settle_replacement(file_replacement &record, bool keep)
{
    if (record.settling == settle_kind::None)
        return;
    int directory = record.target->directory;
    signals_blocked blocked;
    switch (record.settling) {
    case settle_kind::None:
        break;
    case settle_kind::PutAside:
        // The file put aside is gone once the replacement stays; otherwise
        // it goes back, and the new file is left for discard_replacement.
        if (keep) {
            disarm_removal();
            unlinkat(directory, record.temporary_name, 0);
        } else {
            undo_exchange(record);
        }
        break;
    case settle_kind::Created:
        if (!keep && is_replaced_file(directory, record.target->name, record.installed))
            unlinkat(directory, record.target->name, 0);
        break;
    }
    record.settling = settle_kind::None;
}
