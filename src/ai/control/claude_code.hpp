#pragma once
// Claude Code's user-level entry for AI Control's endpoint. The token never goes on a command line
// or into Claude Code's configuration: the entry names a helper, "cat" of an owner-only headers
// file "ai-control-claude-headers-<port>.json" in the data folder, which alone holds it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/control/control.hpp"

namespace klv::ai_control::claude_code {

std::string headers_file_name(std::uint16_t port);
// Deletes every headers file in the folder but the one of `keep`; returns how many went.
std::size_t remove_headers_files_except(const std::filesystem::path& folder,
                                        std::optional<std::uint16_t> keep);

// Writes the headers file for the port (and removes every other one): its full path, or why not.
std::expected<std::filesystem::path, std::string> write_headers_file(
    const std::filesystem::path& folder, std::uint16_t port, std::string_view token);
// "cat '<path>'" with each quote of the path as '\''; none for a path that is not UTF-8 or holds
// a line feed, a carriage return or a NUL.
std::optional<std::string> helper_command(const std::filesystem::path& headers_file);
// The entry handed to `claude mcp add-json`: compact, keys sorted.
std::string server_entry(std::uint16_t port, std::string_view helper);
std::string endpoint_url(std::uint16_t port);
// Whether the check's output shows the entry for this port and helper.
bool shows_registration(std::string_view output, std::uint16_t port, std::string_view helper);

inline const std::vector<std::string> kGetArgs = {"mcp", "get", "kelvantrim"};
inline const std::vector<std::string> kRemoveArgs = {"mcp", "remove", "kelvantrim", "--scope",
                                                     "user"};
std::vector<std::string> add_args(std::string_view entry);

// One run of `claude`: its standard output, or the failure text (the secret shown as "<token>").
std::expected<std::string, std::string> run(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            std::optional<std::string_view> secret,
                                            clock::Clock& clock);

// Where `claude` is, for the steps below; tests hand their own.
using Finder = std::function<std::optional<std::filesystem::path>()>;
// The steps while AI Control is on and listening on `port`.
ClaudeCodeStatus register_entry(const std::filesystem::path& folder, std::uint16_t port,
                                std::string_view token, const Finder& find, clock::Clock& clock);
// The steps while it is off.
void unregister(const std::filesystem::path& folder, const Finder& find, clock::Clock& clock);
// One whole pass for the generation it was started for, under the registration lock.
void pass(AiControl& control, std::uint64_t generation, const Finder& find);

}  // namespace klv::ai_control::claude_code
