// The entry on Windows: the command line as the system holds it, in UTF-16,
// made the UTF-8 that the rest of the tool works in, so that every name
// reaches the file it names whatever the code page. The run itself is
// main.cpp's, built under the name envfill_main here.
#include <cstring>
#include <cwchar>

#include "expand/utf16.hpp"

int envfill_main(int argc, char **argv);

namespace {

// The longest command line Windows passes is 32,767 units; each is at most
// three bytes of UTF-8, and each argument gains its NUL.
constexpr std::size_t COMMAND_LINE_UNITS = 32768;
char arguments[COMMAND_LINE_UNITS * (UTF8_BYTES_PER_UNIT + 1)];
char *argument_list[COMMAND_LINE_UNITS / 2 + 2];

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 0 || static_cast<std::size_t>(argc) >= sizeof argument_list / sizeof argument_list[0])
        argc = 0;
    std::size_t used = 0;
    for (int i = 0; i < argc; ++i) {
        // A name may hold a surrogate without its partner: kept, so that
        // the name converted back is the one given.
        std::size_t length = utf16_to_utf8(argv[i], std::wcslen(argv[i]), arguments + used, sizeof arguments - used - 1,
                                           lone_surrogates::Kept);
        if (length == NOT_CONVERTED)
            length = 0;
        argument_list[i] = arguments + used;
        arguments[used + length] = '\0';
        used += length + 1;
    }
    argument_list[argc] = nullptr;
    return envfill_main(argc, argument_list);
}
