#include "front/to_run.hpp"

#include <cstring>

#include "files/io.hpp"
#include "front/missing_report.hpp"

// Rendering a tree of templates starts a process for each template, which
// Windows cannot do by copying the running one.
int render_into_directory(const command_line & /*command*/, const run_settings & /*settings*/, const char *banner,
                          rendering & /*child*/)
{
    if (banner != nullptr)
        write_all(2, banner, std::strlen(banner));
    write_message("Couldn't use option ", "--to", " (not on Windows)", nullptr);
    return 255;
}

bool ready_to_install(const rendering & /*child*/)
{
    return false;
}

bool installed_and_kept(const rendering & /*child*/)
{
    return false;
}
