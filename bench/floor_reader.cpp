// The floor for a tool that must look at every byte: reads its input in
// 128 KiB blocks, finds every "{" with memchr, copies the runs between them
// into a 128 KiB output block and writes that block when it is full, as
// envfill does with text that holds nothing to replace. No placeholder is
// expanded; the output is the input. It opens its output as envfill opens
// its own, so that what a file system does on opening, emptying, syncing
// and renaming is timed for both:
//
//   envfill_floor_reader < INPUT > OUTPUT
//   envfill_floor_reader --new OUTPUT < INPUT      a new file (O_CREAT | O_EXCL)
//   envfill_floor_reader --empty OUTPUT < INPUT    a file that exists, emptied (O_TRUNC)
//   envfill_floor_reader --replace FILE            FILE copied to a new file in its directory,
//                                                  which is synced and renamed over FILE
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t READ_BLOCK_SIZE = std::size_t{128} * 1024;
constexpr std::size_t WRITE_BLOCK_SIZE = std::size_t{128} * 1024;

char read_block[READ_BLOCK_SIZE];
char write_block[WRITE_BLOCK_SIZE];
std::size_t write_length = 0;

bool write_all(int output, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(output, text, length);
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Appends a run; a write block that is full goes out first.
bool append(int output, const char *text, std::size_t length)
{
    if (write_length + length > sizeof write_block) {
        if (!write_all(output, write_block, write_length))
            return false;
        write_length = 0;
    }
    std::memcpy(write_block + write_length, text, length);
    write_length += length;
    return true;
}

bool copy_input(int input, int output)
{
    ssize_t got;
    while ((got = read(input, read_block, sizeof read_block)) > 0) {
        const char *from = read_block;
        const char *end = read_block + got;
        while (from < end) {
            auto opener = static_cast<const char *>(std::memchr(from, '{', static_cast<std::size_t>(end - from)));
            const char *stop = opener == nullptr ? end : opener + 1;
            if (!append(output, from, static_cast<std::size_t>(stop - from)))
                return false;
            from = stop;
        }
    }
    return got == 0 && write_all(output, write_block, write_length);
}

// FILE's copy goes to FILE.floor in the same directory, then takes its name.
bool replace(const char *path)
{
    char temporary[4096];
    if (std::snprintf(temporary, sizeof temporary, "%s.floor", path) >= static_cast<int>(sizeof temporary))
        return false;
    int input = open(path, O_RDONLY);
    if (input == -1)
        return false;
    int output = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (output == -1) {
        close(input);
        return false;
    }
    bool copied = copy_input(input, output) && fsync(output) == 0;
    close(input);
    return close(output) == 0 && copied && rename(temporary, path) == 0;
}

bool run(int argc, char **argv)
{
    if (argc == 1)
        return copy_input(0, 1);
    if (argc != 3)
        return false;
    if (std::strcmp(argv[1], "--replace") == 0)
        return replace(argv[2]);
    int flags = O_WRONLY | O_CREAT;
    if (std::strcmp(argv[1], "--new") == 0)
        flags |= O_EXCL;
    else if (std::strcmp(argv[1], "--empty") == 0)
        flags |= O_TRUNC;
    else
        return false;
    int output = open(argv[2], flags, 0644);
    return output != -1 && copy_input(0, output) && close(output) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (run(argc, argv))
        return 0;
    std::perror("envfill_floor_reader");
    return 1;
}
