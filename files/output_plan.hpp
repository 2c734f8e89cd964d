// Where a run's expanded text goes, decided from what the run found before
// it opened anything, and how the run ends; decided again only when a
// streamed output and the template, once open, turn out to be one file.
// Nothing here touches a file: the same facts always give the same plan.
#pragma once

#include "files/files.hpp"

// What the run knows before it writes anything.
struct run_facts {
    bool output_named;
    bool strict;
    // No line end follows a named output (the run was asked to be quiet).
    bool quiet;
    // The template as its name resolved; `Missing` when it led nowhere.
    file_identity template_file;
    // The named output: whether its name leads to a place a file could
    // have, what is there (`Missing` for nothing yet), and whether that is
    // someone else's file in a shared sticky directory.
    bool output_resolved;
    file_identity output_file;
    bool output_foreign_in_shared_sticky;
    // The two names saw the same files wherever they met.
    bool names_agree;
    // The user may add entries to the directory that holds the named
    // output, which replacing it at the end needs.
    bool output_directory_writable;
    // What standard output writes; `Missing` when it was closed.
    file_identity standard_output;
};

// How the expanded text reaches its place.
enum class output_kind {
    Refuse,
    // Written as it is made: to standard output, or to the named file
    // (emptied first).
    StreamToStandardOutput,
    StreamToFile,
    // Written to a new file that takes the place of the template, or of a
    // strict run's existing output, or that becomes a strict run's new
    // output, at the end of a run that succeeded.
    PatchInPlace,
    ReplaceAtEnd,
    CreateAtEnd,
    // A strict run's text held in a spool, and handed on only at the end
    // of a run that succeeded: to standard output, or copied into a strict
    // run's existing output whose directory the run may not write.
    HoldForStandardOutput,
    CopyInAtEnd,
};

enum class refusal {
    None,
    // "Couldn't open %s (write mode)" with the output's name, each with its
    // own reason: the system's, from resolving the name; someone else's
    // file in a shared sticky directory (as the system refuses it); a name
    // that led to another file when looked at again; a directory; what is
    // neither a regular file nor a device or FIFO; a FIFO that is also the
    // template.
    OutputNotResolved,
    OutputOfAnotherUser,
    OutputNameChanged,
    OutputIsDirectory,
    OutputNotWritableKind,
    OutputIsTemplateFifo,
    // "Couldn't write standard output".
    StandardOutputClosed,
    // "Couldn't write standard output (it is the template)".
    StandardOutputIsTemplate,
};

// Where the line end that follows output to a named file goes.
enum class final_line_end { None, ToStandardOutput, ThroughOutput };

struct output_plan {
    output_kind kind;
    refusal refused;
    final_line_end line_end;
};

output_plan plan_output(const run_facts &facts);

// The plan once a streamed output and the template, both open, turn out to
// be one file after all (a name that changed since it was resolved): the
// file is patched in place where the facts, with that file as both, would
// have said so from the start; otherwise the output is refused, its name
// having led to another file.
output_plan plan_for_same_file_found(const run_facts &facts, const file_identity &found);

// False when an entry that both trails met held different files: a name
// changed between the two resolutions (another run's rename, an editor's
// save, someone swapping a file for a link), and what the run would decide
// from them might mix two files.
bool trails_agree(const name_trail &first, const name_trail &second);

// True for the kinds whose text goes to a new file installed at the end.
bool plan_replaces(const output_plan &plan);

// True for the kinds whose text is held in a spool until the end.
bool plan_holds(const output_plan &plan);
