// The chunk loop: reads the template in large blocks, carves them into
// chunks and feeds the chunks through the scanner.
#pragma once

#include <cstddef>

#include "expand/expand.hpp"

struct missing_record;

// How a second reading of the template starts.
enum class reread { Started, Failed, Changed };

// A source of template bytes: `read` fills up to `size` bytes of `buffer`
// and returns how many it gave, 0 at end of input, or -1 on a read error.
// A template that can be read again has `again`, which starts it over from
// its first byte, unless it changed since it was first opened (Changed) or
// could not be moved back (Failed), and `unchanged`, which tells whether
// it is still as it was first opened. A template that cannot be read again
// (standard input, a FIFO, a device) has neither.
struct template_reader {
    long (*read)(void *context, char *buffer, std::size_t size);
    void *context;
    reread (*again)(void *context) = nullptr;
    bool (*unchanged)(void *context) = nullptr;
};

// One read from `descriptor` for a template_reader: what read_some gives,
// with the errno of a failed read kept in `error`, taken before anything
// else can change it (a message written on the way might).
long read_keeping_error(int descriptor, char *buffer, std::size_t size, int &error);

// TemplateChanged: a template read twice was not the same the second time.
enum class pump_end { Finished, ReadFailed, WriteFailed, TemplateChanged };

// Streams the whole template through `state` into `output`, scanning with
// `expand`, the scanner's entry for `context`. `block` is the
// read buffer, of `block_size` bytes, at least LINE_BUF_SIZE. When the input
// may keep a read waiting (`input_may_wait`), whatever has been expanded is
// handed on before every read, so that a line read from a pipe is written
// before the next one is waited for; otherwise only as the sink fills.
// Before a failed read is reported, everything expanded is handed on either
// way. An unfinished placeholder at end of input is left in `state`,
// unwritten.
//
// A strict run (`strict` set, and the record of `context.checks` too)
// gives the same output and a record of what it missed, each entry at its
// line. It records the gaps that only the carving into chunks shows, an
// opener or closer split between two chunks and a name still unfinished at
// end of input; the lookup and the scanner record the rest through the
// run's checks. A template that can be read again is expanded as a plain
// run is, with the checks; only when they or the carving flagged
// something is it read again and scanned exactly, a chunk at a time with
// its line, for the record alone. One that cannot is scanned exactly
// once.
pump_end pump_template(scan_state &state, chunk_expander expand, expansion_context &context, template_reader &reader,
                       output_sink &output, char *block, std::size_t block_size, bool input_may_wait = true,
                       missing_record *strict = nullptr);
