#pragma once
// The text of list_servers: the summaries as two-space indented JSON, keys in ascending order,
// written straight into one string. It reads as the same bytes nlohmann's dump(2) gives for the
// same list, without a tree of 10,000 objects built first and walked after.

#include <optional>
#include <span>
#include <string>

#include "store/rows/servers.hpp"

namespace klv::ai_control::tools {

// None when a text of the summaries is not valid UTF-8 (the caller then takes the general
// writer, whose answer for such a text is its own).
std::optional<std::string> server_list_text(std::span<const database::ServerSummary> summaries);

}  // namespace klv::ai_control::tools
