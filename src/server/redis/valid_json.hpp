#pragma once
// Checking a JSON text against a JSON Schema (drafts 4 and 7; the schema's "$schema" picks draft 4,
// anything else draft 7).
#include <optional>
#include <string>
#include <string_view>

namespace server::redis {

// Nothing when `json` satisfies `schema`. When it does not: one text with the description of each
// violation, prefixed with where it is ("price: ..."), joined by "|" in the validator's order.
// When the check cannot run (either text is no JSON, the schema is unusable) the reason.
std::optional<std::string> ValidJsonString(std::string_view schema, std::string_view json);

}  // namespace server::redis
