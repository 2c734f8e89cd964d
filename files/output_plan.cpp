// The one place where a run decides where its text goes.
#include "files/output_plan.hpp"

namespace {

output_plan refused(refusal reason)
{
    return {output_kind::Refuse, reason, final_line_end::None};
}

bool template_is_standard_output(const run_facts &facts)
{
    return facts.template_file.kind == file_kind::Regular && same_file(facts.template_file, facts.standard_output);
}

output_plan plan_named_output(const run_facts &facts)
{
    const file_identity &output = facts.output_file;
    if (!facts.output_resolved)
        return refused(refusal::OutputNotResolved);
    if (facts.output_foreign_in_shared_sticky)
        return refused(refusal::OutputOfAnotherUser);
    if (!facts.names_agree)
        return refused(refusal::OutputNameChanged);
    switch (output.kind) {
    case file_kind::Missing:
    case file_kind::Regular:
    case file_kind::CharacterDevice:
    case file_kind::Fifo:
        break;
    case file_kind::Directory:
        return refused(refusal::OutputIsDirectory);
    case file_kind::Other:
        // A socket can be written only as standard output already is.
        if (!same_file(output, facts.standard_output))
            return refused(refusal::OutputNotWritableKind);
        break;
    }
    if (template_is_standard_output(facts))
        return refused(refusal::StandardOutputIsTemplate);
    if (same_file(output, facts.template_file)) {
        // A device such as /dev/null or a terminal reads and writes as two
        // streams. Both ends of one FIFO would wait for each other forever.
        if (output.kind == file_kind::Regular)
            return {output_kind::PatchInPlace, refusal::None, final_line_end::ToStandardOutput};
        if (output.kind == file_kind::CharacterDevice)
            return {output_kind::StreamToFile, refusal::None, final_line_end::ToStandardOutput};
        return refused(refusal::OutputIsTemplateFifo);
    }
    // A named output that standard output already writes (/dev/stdout, or
    // the file standard output was sent to) is written as the run goes,
    // and the line end follows the text through it, not over its start.
    if (same_file(output, facts.standard_output)) {
        if (facts.strict)
            return {output_kind::HoldForStandardOutput, refusal::None, final_line_end::ToStandardOutput};
        return {output_kind::StreamToFile, refusal::None, final_line_end::ThroughOutput};
    }
    // A file that the user may write, in a directory where no new file can
    // be put in its place, is written over instead, once the run is known
    // to have succeeded.
    if (facts.strict && output.kind == file_kind::Regular && !facts.output_directory_writable)
        return {output_kind::CopyInAtEnd, refusal::None, final_line_end::ToStandardOutput};
    if (facts.strict && output.kind == file_kind::Regular)
        return {output_kind::ReplaceAtEnd, refusal::None, final_line_end::ToStandardOutput};
    if (facts.strict && output.kind == file_kind::Missing)
        return {output_kind::CreateAtEnd, refusal::None, final_line_end::ToStandardOutput};
    return {output_kind::StreamToFile, refusal::None, final_line_end::ToStandardOutput};
}

output_plan plan_for_any_line_end(const run_facts &facts)
{
    if (facts.output_named)
        return plan_named_output(facts);
    if (facts.standard_output.kind == file_kind::Missing)
        return refused(refusal::StandardOutputClosed);
    if (template_is_standard_output(facts))
        return refused(refusal::StandardOutputIsTemplate);
    if (facts.strict)
        return {output_kind::HoldForStandardOutput, refusal::None, final_line_end::None};
    return {output_kind::StreamToStandardOutput, refusal::None, final_line_end::None};
}

} // namespace

output_plan plan_output(const run_facts &facts)
{
    output_plan plan = plan_for_any_line_end(facts);
    if (facts.quiet)
        plan.line_end = final_line_end::None;
    return plan;
}

output_plan plan_for_same_file_found(const run_facts &facts, const file_identity &found)
{
    run_facts as_found = facts;
    as_found.template_file = found;
    as_found.output_file = found;
    output_plan plan = plan_output(as_found);
    if (plan.kind != output_kind::PatchInPlace)
        return refused(refusal::OutputNameChanged);
    return plan;
}

bool plan_replaces(const output_plan &plan)
{
    return plan.kind == output_kind::PatchInPlace || plan.kind == output_kind::ReplaceAtEnd ||
           plan.kind == output_kind::CreateAtEnd;
}

bool plan_holds(const output_plan &plan)
{
    return plan.kind == output_kind::HoldForStandardOutput || plan.kind == output_kind::CopyInAtEnd;
}

bool trails_agree(const name_trail &first, const name_trail &second)
{
    for (std::size_t i = 0; i < first.count; ++i) {
        const trail_entry &one = first.entries[i];
        for (std::size_t j = 0; j < second.count; ++j) {
            const trail_entry &other = second.entries[j];
            if (one.holder_device == other.holder_device && one.holder_file == other.holder_file &&
                one.name_hash == other.name_hash && (one.device != other.device || one.file != other.file))
                return false;
        }
    }
    return true;
}
