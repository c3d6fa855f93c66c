#include <fmt/format.h>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cli/cli.hpp"
#include "store/rows/servers.hpp"

namespace klv::cli {
namespace {

constexpr std::size_t kNameColumn = 24;

// Names are padded by characters (Unicode scalar values), not bytes.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        i += std::max<std::size_t>(1, utf8::sequence_length(text, i));
        ++count;
    }
    return count;
}

// Stored names arrive from imports, sync and teams: the table shows their control characters
// rather than letting them act on the terminal.
std::string table_line(const models::Server& server) {
    std::string line = shown(server.name);
    const std::size_t width = character_count(line);
    if (width < kNameColumn) line.append(kNameColumn - width, ' ');
    line += fmt::format(" {}@{}:{}\n", shown(server.username), shown(server.host), server.port);
    return line;
}

// The keys a script may rely on, in sorted order (nlohmann::json objects keep keys sorted).
nlohmann::json json_entry(const models::Server& server) {
    nlohmann::json entry = nlohmann::json::object();
    entry["environment"] = server.environment;
    entry["group"] = server.group_name ? nlohmann::json(*server.group_name) : nlohmann::json();
    entry["host"] = server.host;
    entry["id"] = server.id;
    entry["name"] = server.name;
    entry["port"] = server.port;
    entry["protocols"] = server.protocols;
    entry["tags"] = server.tags;
    entry["username"] = server.username;
    return entry;
}

}  // namespace

CommandResult list(bool json) {
    auto db = open_database();
    if (!db) return std::unexpected(db.error());
    auto servers = [&] {
        auto lock = (*db)->lock();
        return database::list_servers(*lock);
    }();
    if (!servers) return std::unexpected(servers.error().display());

    std::string out;
    if (json) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& server : *servers)
            array.push_back(json_entry(server));
        // Stored text that is not valid UTF-8 is written with replacement characters rather than
        // failing the whole listing.
        out = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
        for (const auto& server : *servers)
            out += table_line(server);
    }
    if (!write_stdout(out)) return std::unexpected(std::string("cannot write the list"));
    return kExitOk;
}

}  // namespace klv::cli
