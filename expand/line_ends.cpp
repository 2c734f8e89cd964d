// Counting the lines of plain text, for the exact scan of a strict run,
// which numbers every line: a plain loop over the bytes, which a build for
// speed compares sixteen at a time.
#include "expand/expand.hpp"

std::size_t count_line_ends(const char *text, std::size_t length)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i)
        count += ends_line(text[i]) ? 1 : 0;
    return count;
}
