#pragma once
// The second start-up preload, the thread "secret-preload": it reads the stored secrets that the
// server credential references do not cover (alert delivery, secret managers, outside MCP servers)
// so that the redactor knows them early. It never touches the preload gate: nobody waits for it.

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace klv::startup {

// The alert delivery references, in reading order.
inline constexpr std::array<std::string_view, 6> kAlertReferences = {
    "operator::alert-webhook-url", "operator::alert-slack-url", "operator::alert-teams-url",
    "operator::alert-discord-url", "operator::alert-email",     "operator::alert-email-password",
};
inline constexpr std::string_view kBitwardenSessionReference = "external::bitwarden-session";

// The readers of subsystems that are built later. Each registers the secrets it parses and gives
// its count; an unset reader counts 0 (nothing of that kind can be stored yet).
struct PreloadSources {
    // Outside MCP profiles whose stored secrets hold anything.
    std::function<std::size_t()> mcp_profiles;
    // Whether HashiCorp Vault settings could be read.
    std::function<bool()> vault_config;
};

struct PreloadCounts {
    std::size_t mcp_profiles = 0;
    std::size_t alert_entries = 0;
    std::size_t secret_managers = 0;

    bool operator==(const PreloadCounts&) const = default;
};

// Reads everything on the calling thread and writes the INFO line; read failures only lower the
// counts.
PreloadCounts preload_stored_credentials(const PreloadSources& sources = {});

// Starts "secret-preload"; the caller logs "could not start credential preload: " + the error.
Result<std::thread> spawn_secret_preload(PreloadSources sources = {});

}  // namespace klv::startup
