// The floor for a tool that must look at every byte of its input: reads
// standard input in 128 KiB blocks, finds every "{" with memchr, copies the
// runs between them into a 128 KiB output block and writes that block when
// it is full, as envfill does with text that holds nothing to replace. No
// placeholder is expanded; the output is the input.
//
//   envfill_floor_reader < INPUT > OUTPUT
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t READ_BLOCK_SIZE = std::size_t{128} * 1024;
constexpr std::size_t WRITE_BLOCK_SIZE = std::size_t{128} * 1024;

char read_block[READ_BLOCK_SIZE];
char write_block[WRITE_BLOCK_SIZE];
std::size_t write_length = 0;

bool write_all(const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t written = write(1, text, length);
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Appends a run; a write block that is full goes out first.
bool append(const char *text, std::size_t length)
{
    if (write_length + length > sizeof write_block) {
        if (!write_all(write_block, write_length))
            return false;
        write_length = 0;
    }
    std::memcpy(write_block + write_length, text, length);
    write_length += length;
    return true;
}

bool copy_input()
{
    ssize_t got;
    while ((got = read(0, read_block, sizeof read_block)) > 0) {
        const char *from = read_block;
        const char *end = read_block + got;
        while (from < end) {
            auto opener = static_cast<const char *>(std::memchr(from, '{', static_cast<std::size_t>(end - from)));
            const char *stop = opener == nullptr ? end : opener + 1;
            if (!append(from, static_cast<std::size_t>(stop - from)))
                return false;
            from = stop;
        }
    }
    return got == 0 && write_all(write_block, write_length);
}

} // namespace

int main()
{
    if (copy_input())
        return 0;
    std::perror("envfill_floor_reader");
    return 1;
}
