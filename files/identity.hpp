// What tells one file from another, and what kind of file it is.
#pragma once

enum class file_kind { Missing, Regular, CharacterDevice, Fifo, Directory, Other };

// What tells one file from another. `Missing` stands for no file at all.
struct file_identity {
    unsigned long long device;
    unsigned long long file;
    file_kind kind;
};

// True when `path` leads to the regular file that `descriptor` has open.
// Only ever a reason to refuse: a name that changes meanwhile makes it
// false, never true by mistake.
bool path_leads_to_descriptor(const char *path, int descriptor);

// True when both are files, and the same one: the device (a volume's
// serial number on Windows) and the file's number on it tell, on every
// system alike.
inline bool same_file(const file_identity &first, const file_identity &second)
{
    return first.kind != file_kind::Missing && second.kind != file_kind::Missing && first.device == second.device &&
           first.file == second.file;
}

// The identity of what `descriptor` has open; false if it has nothing open.
bool identify_descriptor(int descriptor, file_identity &identity);
