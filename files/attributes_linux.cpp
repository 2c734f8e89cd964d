// What a new file takes over from the one it replaces on Linux: owner,
// group, mode and every extended attribute, the access ACL among them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "files/internal_linux.hpp"

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";
// The most that Linux hands over of one file's attribute names, and of one
// value: a list or value that these do not hold cannot be read at all.
constexpr std::size_t ATTRIBUTE_LIST_SIZE = std::size_t{64} * 1024;
constexpr std::size_t ATTRIBUTE_VALUE_SIZE = std::size_t{64} * 1024;

char attribute_names[ATTRIBUTE_LIST_SIZE];
char attribute_value[ATTRIBUTE_VALUE_SIZE];

// Copies every extended attribute of `source` to `descriptor`, and tells
// whether an access control list was among them. An attribute that cannot
// be read or written fails the copy: the run then fails rather than hand
// over a file with less than it had.
file_failure copy_attributes(int source, int descriptor, bool &copied_access_acl)
{
    copied_access_acl = false;
    ssize_t list_length = flistxattr(source, attribute_names, sizeof attribute_names);
    if (list_length < 0)
        return errno == ENOTSUP ? NO_FAILURE : system_failure(errno);
    for (ssize_t at = 0; at < list_length;) {
        const char *name = attribute_names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t value_length = fgetxattr(source, name, attribute_value, sizeof attribute_value);
        if (value_length < 0 && errno == ENODATA)
            continue;
        if (value_length < 0 ||
            fsetxattr(descriptor, name, attribute_value, static_cast<std::size_t>(value_length), 0) != 0)
            return system_failure(errno);
        copied_access_acl = copied_access_acl || std::strcmp(name, ACCESS_ACL) == 0;
    }
    return NO_FAILURE;
}

} // namespace

// The owner, group, mode and attributes that the new file takes over, from
// the target as it is now (its owner may have changed its mode or owner
// while the run went on, and the new file follows that). The group is
// kept whenever the user may set it, on its own if the owner cannot be
// kept; a setuid or setgid bit goes with the owner or group it would
// grant.
file_failure carry_over_ownership(file_replacement &record)
{
    struct stat source_status;
    if (fstat(record.attribute_source, &source_status) != 0)
        return system_failure(errno);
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
    file_failure copied = copy_attributes(record.attribute_source, record.descriptor, copied_access_acl);
    if (failed(copied))
        return copied;
    // A default ACL of the directory gave the new file an access ACL of its
    // own; the target had none, and neither may the file that replaces it.
    // Only an ACL that is there is removed, and only a mode that differs is
    // set: a file system that shows every file as someone else's (exFAT
    // through FUSE, mounted for all) refuses both to the user even where
    // there is nothing to change.
    bool has_access_acl =
        fgetxattr(record.descriptor, ACCESS_ACL, nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
    if (!copied_access_acl && has_access_acl && fremovexattr(record.descriptor, ACCESS_ACL) != 0 && errno != ENODATA &&
        errno != ENOTSUP)
        return system_failure(errno);
    // An access control list sets the group bits from its mask; the
    // target's mode says the same, and comes last.
    struct stat written;
    if (fstat(record.descriptor, &written) == 0 && (written.st_mode & 07777) == mode)
        return NO_FAILURE;
    return fchmod(record.descriptor, mode) == 0 ? NO_FAILURE : system_failure(errno);
}
