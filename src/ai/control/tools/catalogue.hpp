#pragma once
// The tools AI Control offers to agents: name, description and argument schema of each, in the
// fixed order agents see them. The catalogue describes only; the tool bodies check their own
// arguments.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace klv::ai_control::tools {

// The key names send_input accepts, in the order of its key table.
inline constexpr std::string_view kKeyNames[] = {"enter",  "tab",    "escape", "backspace",
                                                 "up",     "down",   "left",   "right",
                                                 "ctrl_c", "ctrl_d", "ctrl_z", "ctrl_l"};

// One tool record: the members of `schema` become the input schema; a value that is no object
// gives {}.
nlohmann::json tool(std::string_view name, std::string_view description,
                    const nlohmann::json& schema);

// The nine tool records, built afresh on every call.
std::vector<nlohmann::json> tool_definitions();

}  // namespace klv::ai_control::tools
