#pragma once
// The checks of addresses and certificates: network_http_check, the saved certificate checks'
// commands, and the certificate check of one target from this computer or from a server.

#include <optional>
#include <string>

#include "app/dispatch/command_table.hpp"
#include "models/server.hpp"
#include "network/tls_checks/tls_checks.hpp"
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

// The same for a saved check (its host, port and SNI name).
network_tools::TlsResult run_tls_check(const tls_checks::TlsCheck& check,
                                       const std::optional<models::Server>& server,
                                       const child_cancel::Flag& cancel, bool unattended);

// network_http_check, tls_checks_list, tls_check_save, tls_check_delete and tls_check_run.
void register_check_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::network
