#pragma once
// The text of `kelvantrim list --json`, written straight from the listed rows: the same bytes as
// nlohmann's dump(-1, ' ', false, error_handler_t::replace) of an array of objects with the keys
// environment, group, host, id, name, port, protocols, tags and username, in that (sorted) order,
// followed by a newline.

#include <functional>
#include <string>
#include <string_view>

#include "store/rows/servers.hpp"

namespace klv::cli {

// Appends the text as a JSON string with its quotes: '"', '\\' and the C0 controls escaped
// (\b \t \n \f \r by name, the others as \u00xx), every other character as it is, and every
// maximal ill-formed UTF-8 subpart written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Hands the text to `write` in pieces of some tens of kilobytes, so that a long listing is never
// held whole in memory.
void write_list_json(const database::ServerSummaries& servers,
                     const std::function<void(std::string_view)>& write);

}  // namespace klv::cli
