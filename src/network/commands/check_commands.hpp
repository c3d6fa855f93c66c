#pragma once
// The checks of addresses and certificates: network_http_check, and the certificate check of
// one saved target from this computer or from a server.

#include <optional>
#include <string>

#include "app/dispatch/command_table.hpp"
#include "models/server.hpp"
#include "network/tls_probe.hpp"
#include "os/process_group.hpp"

namespace klv::commands::network {

struct TlsTarget {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> sni;
};

// The certificate check of `target`, from `server` over SSH or from this computer without one.
// Never fails: every problem is a failed or invalid result. `unattended` runs ssh without any
// prompt reaching the window.
network_tools::TlsResult run_tls_check(const TlsTarget& target,
                                       const std::optional<models::Server>& server,
                                       const child_cancel::Flag& cancel, bool unattended);

void register_check_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::network
