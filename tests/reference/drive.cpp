#include "tests/reference/drive.hpp"

#include <memory>

#include "expand/checks.hpp"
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
    template_reader reader = source.reader(how.read_again);
    scan_state state;
    lookup_checks no_checks{nullptr, nullptr};
    variables.context.lookup.empty_is_value = how.empty_is_value;
    kept_text kept{};
    if (how.keep)
        variables.context.kept = &kept;
    // What a run that keeps text as written still holds at the end.
    auto finish = [&](pump_end end) {
        if (end == pump_end::Finished && how.keep) {
            finish_keeping(state, variables.context, output.sink);
            if (!sink_flush(output.sink))
                end = pump_end::WriteFailed;
        }
        return end;
    };
    if (!how.strict) {
        if (how.defaults || how.keep)
            variables.context.checks = &no_checks;
        variables.context.defaults = how.defaults;
        pump_end end = pump_template(state, expander_for(variables.context), variables.context, reader, output.sink,
                                     block.data(), block.size());
        end = finish(end);
        return {output.written, end, {}};
    }
    // A record is large, and one serves every run.
    static const std::unique_ptr<missing_record> record(new missing_record);
    clear_missing(*record);
    lookup_checks checks{nullptr, record.get()};
    variables.context.checks = &checks;
    variables.context.defaults = how.defaults;
    pump_end end = finish(pump_template(state, expander_for(variables.context), variables.context, reader, output.sink,
                                        block.data(), block.size(), true, record.get()));
    product_result result{output.written, end, {}};
    for (std::size_t i = 0; i < record->listed_count; ++i) {
        const missing_name &entry = record->listed[i];
        result.report.listed.push_back(
            {entry.gap, entry.reason, entry.value_length, entry.line, entry.name, entry.name_length});
    }
    result.report.more_names = record->more_count;
    result.report.more_gaps = record->more_gaps;
    return result;
}

} // namespace reference
