// The reference expander as a command: expands the template named by its
// argument (or standard input) from the process environment to standard
// output, so that scripts can compare the tool with it on large inputs.
#include <cstdio>

#include "tests/reference/reference.hpp"

extern "C" char **environ;

int main(int argc, char **argv)
{
    reference::environment entries;
    for (char **entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    std::FILE *input = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
    if (input == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    return reference::expand_stream(input, stdout, entries) ? 0 : 1;
}
