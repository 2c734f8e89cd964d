// The run's checks on its lookups.
#include <cstring>

#include "expand/allow_list.hpp"
#include "expand/checks.hpp"
#include "expand/missing_record.hpp"

// A name that the allow-list does not name is never looked up. The empty
// name, a name too long to be looked up and one holding "=" keep their own
// reasons, which say more than that the list leaves them out.
replacement resolve_checked(lookup_context &lookup, const lookup_checks &checks, const char *name,
                            std::size_t name_length, std::size_t readable)
{
    replacement value{};
    if (checks.allow != nullptr && name_length > 0 && name_length < NAME_BUF_SIZE &&
        !name_allowed(*checks.allow, name, name_length)) {
        bool has_equals = std::memchr(name, '=', name_length) != nullptr;
        value = make_marker(lookup, name, name_length,
                            has_equals ? marker_reason::NameHasEquals : marker_reason::NotAllowed, 0);
    } else {
        value = resolve_placeholder(lookup, name, name_length, readable);
    }
    if (checks.missing != nullptr) {
        std::size_t line = name_ended(checks.missing->place);
        if (value.reason != marker_reason::None)
            record_missing(*checks.missing, line, name, name_length, value.reason, value.value_length);
    }
    return value;
}

void name_abandoned(const lookup_checks &checks, const scan_state &state, bool at_brace)
{
    missing_record *missing = checks.missing;
    if (missing == nullptr)
        return;
    gap_kind kind = !at_brace                ? gap_kind::PercentWithoutBrace
                    : state.name_length == 0 ? gap_kind::ClosedWithoutName
                                             : gap_kind::BraceInsideName;
    record_gap(*missing, name_ended(missing->place), kind, state.name, state.name_length);
}

void nul_dropped(const lookup_checks &checks)
{
    missing_record *missing = checks.missing;
    if (missing == nullptr)
        return;
    record_gap(*missing, missing->place.line, gap_kind::NulByte, "", 0);
    missing->place.nul_dropped = true;
}
