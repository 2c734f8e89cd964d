#include "tests/reference/drive.hpp"

#include <algorithm>
#include <cstring>

extern "C" char **environ;

namespace reference {

namespace {

struct string_source {
    const std::string *text;
    std::size_t position;
    const delivery *how;
    std::size_t reads;
};

long read_string(void *context, char *buffer, std::size_t size)
{
    auto source = static_cast<string_source *>(context);
    const delivery &how = *source->how;
    if (how.fail_read_at_byte >= 0 && source->position >= static_cast<std::size_t>(how.fail_read_at_byte))
        return -1;
    std::size_t length = std::min(size, source->text->size() - source->position);
    // The failing read comes exactly when that many bytes have been given.
    if (how.fail_read_at_byte >= 0)
        length = std::min(length, static_cast<std::size_t>(how.fail_read_at_byte) - source->position);
    if (!how.read_lengths.empty()) {
        std::size_t limit = how.read_lengths[source->reads % how.read_lengths.size()];
        if (limit != 0)
            length = std::min(length, limit);
    }
    ++source->reads;
    std::memcpy(buffer, source->text->data() + source->position, length);
    source->position += length;
    return static_cast<long>(length);
}

struct string_target {
    std::string output;
    long hand_ons;
    long fail_hand_on;
};

bool hand_on_to_string(output_sink &sink)
{
    auto target = static_cast<string_target *>(sink.context);
    if (target->hand_ons++ == target->fail_hand_on)
        return false;
    target->output.append(sink.buffer, sink.length);
    sink.length = 0;
    return true;
}

} // namespace

product_result run_product(const std::string &text, const environment &entries, const delivery &how)
{
    std::vector<const char *> pointers;
    for (const std::string &entry : entries)
        pointers.push_back(entry.c_str());
    pointers.push_back(nullptr);
    use_environment(pointers.data());

    // Buffers of exactly the asked sizes, so that AddressSanitizer sees any
    // access past them.
    std::vector<char> block(how.block_size);
    std::vector<char> sink_buffer(how.sink_capacity);
    string_source source{&text, 0, &how, 0};
    template_reader reader{read_string, &source};
    string_target target{{}, 0, how.fail_hand_on};
    output_sink sink{sink_buffer.data(), sink_buffer.size(), 0, hand_on_to_string, &target, false};
    scan_state state;
    pump_end end = pump_template(state, reader, sink, block.data(), block.size());
    // The entries die with this call; later lookups answer from the
    // process environment again.
    use_environment(environ);
    return {target.output, end};
}

} // namespace reference
