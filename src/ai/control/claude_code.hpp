#pragma once
// The files that hand the bearer token to Claude Code: "ai-control-claude-headers-<port>.json"
// in the data folder, owner-only. Here only their clean-up; the registration comes later.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace klv::ai_control::claude_code {

std::string headers_file_name(std::uint16_t port);
// Deletes every headers file in the folder but the one of `keep`; returns how many went.
std::size_t remove_headers_files_except(const std::filesystem::path& folder,
                                        std::optional<std::uint16_t> keep);

}  // namespace klv::ai_control::claude_code
