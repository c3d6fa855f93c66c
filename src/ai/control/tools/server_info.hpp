#pragma once
// What AI Control tells an agent about itself in "initialize": identity, the tools capability and
// the instructions, and which protocol revision a session speaks.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace klv::ai_control::tools {

inline constexpr std::string_view kServerName = "kelvantrim";
inline constexpr std::string_view kServerTitle = "Kelvantrim AI Control";
inline constexpr std::string_view kServerVersion = "0.8.0";
inline constexpr std::string_view kNewestRevision = "2026-07-28";
inline constexpr std::string_view kRevisions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                  "2025-11-25", "2026-07-28"};
extern const std::string_view kInstructions;
inline constexpr std::string_view kStillStarting =
    "Kelvantrim is still starting; try again shortly.";

// The server information: fresh on every call, the newest revision in "protocolVersion".
nlohmann::json get_info();

// The revision an "initialize" is answered with, given the one the client asked for.
std::string negotiate(std::string_view requested);

// The revision a later request counts as made under: its own _meta, else the client's request.
std::string request_revision(const nlohmann::json& params, std::string_view client_requested);

// The client as the monitor notes it: title (else name) and version of "clientInfo".
struct ClientInfo {
    std::string label;
    std::string version;
};
ClientInfo client_info(const nlohmann::json& initialize_params);

// The answer to "initialize" for those parameters.
nlohmann::json initialize_result(const nlohmann::json& initialize_params);

// The discovery answer: the revisions and the server information.
nlohmann::json discover_result();

}  // namespace klv::ai_control::tools
