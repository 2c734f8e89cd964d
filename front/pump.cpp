// The chunk loop. A chunk ends after its first line end or after 2047
// characters; the scanner may take many whole chunks at once as long as
// all of them but the last end with a line end, so each block read is
// handed to it in a few large runs, and only a chunk that the block cuts
// short waits for the next read.
#include <cstring>

#include "front/pump.hpp"

namespace {

constexpr std::size_t CHUNK_LENGTH_MAX = LINE_BUF_SIZE - 1;

const char *find_last_line_end(const char *text, std::size_t length)
{
#ifdef __GLIBC__
    return static_cast<const char *>(memrchr(text, '\n', length));
#else
    for (std::size_t i = length; i > 0; --i)
        if (text[i - 1] == '\n')
            return text + i - 1;
    return nullptr;
#endif
}

// The end of the run of whole chunks that starts at `from`: it goes on
// while the chunks end with line ends, and a chunk of 2047 characters
// without one ends it. An unfinished chunk at `stop` is left out.
const char *end_of_run(const char *from, const char *stop)
{
    for (;;) {
        std::size_t window = static_cast<std::size_t>(stop - from);
        if (window > CHUNK_LENGTH_MAX)
            window = CHUNK_LENGTH_MAX;
        // Every chunk up to the last line end of the next 2047 characters
        // ends with a line end.
        const char *line_end = find_last_line_end(from, window);
        if (line_end != nullptr)
            from = line_end + 1;
        else
            return window == CHUNK_LENGTH_MAX ? from + window : from;
    }
}

// Scans every whole chunk in [from, stop) and returns where the unfinished
// one begins.
const char *scan_whole_chunks(scan_state &state, chunk_expander expand, expansion_context &context, const char *from,
                              const char *stop, output_sink &output)
{
    for (;;) {
        const char *run_end = end_of_run(from, stop);
        if (run_end == from)
            return from;
        // end_of_run ends the run at its last chunk without a line end.
        expand(state, context, from, static_cast<std::size_t>(run_end - from), output);
        from = run_end;
    }
}

} // namespace

pump_end pump_template(scan_state &state, chunk_expander expand, expansion_context &context, template_reader &reader,
                       output_sink &output, char *block, std::size_t block_size, bool input_may_wait)
{
    // The bytes read but not scanned yet, an unfinished chunk, are
    // block[start, filled).
    std::size_t start = 0;
    std::size_t filled = 0;
    for (;;) {
        // From a file the output goes out as the sink fills: whole sinks
        // written at offsets that are multiples of the sink's size cost a
        // file system far less than writes that end wherever a block did.
        if (input_may_wait && !sink_flush(output))
            return pump_end::WriteFailed;
        if (block_size - filled < LINE_BUF_SIZE) {
            std::memmove(block, block + start, filled - start);
            filled -= start;
            start = 0;
        }
        long got = reader.read(reader.context, block + filled, block_size - filled);
        if (got < 0) {
            // The expansion of every whole chunk read so far is output
            // that the run has made, failed read or not.
            sink_flush(output);
            return pump_end::ReadFailed;
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        start = static_cast<std::size_t>(
            scan_whole_chunks(state, expand, context, block + start, block + filled, output) - block);
        if (start == filled)
            start = filled = 0;
        if (output.failed)
            return pump_end::WriteFailed;
    }
    // At end of input the unfinished chunk is the last one, and alone.
    expand(state, context, block + start, filled - start, output);
    return sink_flush(output) ? pump_end::Finished : pump_end::WriteFailed;
}
