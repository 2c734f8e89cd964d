// A run of --to: every operand, a template or a directory of templates,
// rendered into one directory. Each template is rendered by a process of
// its own that runs the two-operand form on it and on its output's path,
// so that each output has every guarantee of that form; this process
// plans the outputs, refuses what cannot be rendered before any of them
// runs, makes the subdirectories, and in strict mode holds every one back
// until all of them have expanded.
#pragma once

#include "front/arguments.hpp"
#include "front/settings.hpp"

// What a rendering process is to do, once it has been started.
struct rendering {
    const char *template_path;
    const char *output_path;
    // In strict mode: the rendering's end of its line to the run that
    // started it, over which it says when it is ready and hears whether to
    // install and whether to keep; -1 when it goes on alone.
    int coordinator;
};

// The run that starts the renderings gives the exit status of the whole
// run (0, or 255 after any failure, told on standard error), and `child`
// is untouched. A rendering process returns -1, with `child` filled, and
// then runs the two-operand form. The `banner` (nullptr for none) goes
// out first, once standard error is known to be none of the run's files.
int render_into_directory(const command_line &command, const run_settings &settings, const char *banner,
                          rendering &child);

// A strict rendering whose text is complete and whose checks passed: says
// so and waits for its turn. True when it is to install; false when
// another template failed and it is to change nothing.
bool ready_to_install(const rendering &child);

// A strict rendering that installed its output: says so and waits. True
// to keep it; false when a later install failed and it is to be taken back.
bool installed_and_kept(const rendering &child);
