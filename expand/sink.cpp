// The output sink's slow path: text that does not fit what is left of the
// buffer fills it, is handed on, and the rest follows.
#include "expand/expand.hpp"

void sink_append_overflowing(output_sink &sink, const char *text, std::size_t length)
{
    if (sink.failed)
        return;
    while (length > sink.capacity - sink.length) {
        std::size_t room = sink.capacity - sink.length;
        std::memcpy(sink.buffer + sink.length, text, room);
        sink.length = sink.capacity;
        text += room;
        length -= room;
        if (!sink.hand_on(sink)) {
            sink.failed = true;
            return;
        }
    }
    std::memcpy(sink.buffer + sink.length, text, length);
    sink.length += length;
}

bool sink_flush(output_sink &sink)
{
    if (sink.failed)
        return false;
    if (sink.length > 0 && !sink.hand_on(sink))
        sink.failed = true;
    return !sink.failed;
}
