// The JSON forms of MeetingMeta and TusState.
//
// Written form: one compact object with the record's two keys in declared order, no
// whitespace, no trailing line break; strings escape only the quotation mark, the reverse
// solidus and control characters, everything else is written as UTF-8.
//
// Read form: exactly one JSON value with nothing but JSON whitespace around it, either an
// object (keys in any order, unknown keys skipped, a record key given twice is invalid) or an
// array of the fields in declared order holding one or two elements. Anything else is invalid
// and answers nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "queue/records.h"

namespace lumarelle::queue {

std::string meeting_meta_json(const MeetingMeta& meta);
std::string tus_state_json(uint64_t offset_ms, std::string_view location);

std::optional<MeetingMeta> parse_meeting_meta(std::string_view text);
std::optional<TusState> parse_tus_state(std::string_view text);

}  // namespace lumarelle::queue
