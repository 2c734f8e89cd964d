#include "tests/reference/drive.hpp"

#include "tests/support.hpp"

namespace reference {

product_result run_product(const std::string &text, const environment &entries, const delivery &how)
{
    test_environment variables(entries);
    // Buffers of exactly the asked sizes, so that AddressSanitizer sees any
    // access past them.
    std::vector<char> block(how.block_size);
    string_sink output(how.sink_capacity);
    output.fail_at_hand_on = how.fail_hand_on;
    string_reader source(text, how.read_lengths);
    source.fail_at_byte = how.fail_read_at_byte;
    template_reader reader = source.reader();
    scan_state state;
    pump_end end =
        pump_template(state, expand_chunks, variables.context, reader, output.sink, block.data(), block.size());
    return {output.written, end};
}

} // namespace reference
