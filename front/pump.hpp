// The chunk loop: reads the template in large blocks, carves them into
// chunks and feeds the chunks through the scanner.
#pragma once

#include <cstddef>

#include "expand/expand.hpp"

struct missing_record;

// A source of template bytes: `read` fills up to `size` bytes of `buffer`
// and returns how many it gave, 0 at end of input, or -1 on a read error.
struct template_reader {
    long (*read)(void *context, char *buffer, std::size_t size);
    void *context;
};

enum class pump_end { Finished, ReadFailed, WriteFailed };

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
// gives the same output. It keeps in `strict` the line that the scan is
// on, and records the gaps that only the carving into chunks shows: an
// opener or closer split between two chunks, and a name still unfinished
// at end of input. The lookup and the scanner record the rest through the
// run's checks.
pump_end pump_template(scan_state &state, chunk_expander expand, expansion_context &context, template_reader &reader,
                       output_sink &output, char *block, std::size_t block_size, bool input_may_wait = true,
                       missing_record *strict = nullptr);
