#pragma once
// JSON text written straight into a string, byte for byte as nlohmann's compact writer gives it
// (keys in ascending order, texts that are not UTF-8 replaced), for answers too long to pass
// through a second tree and a byte-by-byte escaper.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace klv::mcp_server {

// A valid UTF-8 text as a JSON string in double quotes: the quote, the backslash and the control
// characters escaped as nlohmann escapes them, every other byte as it is.
void append_json_string(std::string& out, std::string_view utf8_text);

// The compact text of `value`, appended.
void append_compact(std::string& out, const nlohmann::json& value);

}  // namespace klv::mcp_server
