#pragma once
// The probes of the local OpenSSH client: its version banner and the key-exchange algorithms it
// offers. The cached forms that connections use (`supported_kex_algorithms`,
// `openssh_client_version`) are declared in ssh/ssh_args.hpp; the functions here run `ssh` at
// every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace klv::ssh_manager {

// What `ssh -V` prints (standard error, then standard output, invalid UTF-8 replaced), or
// nothing when the program cannot be started. The exit status is not looked at.
std::optional<std::string> openssh_client_banner();
// (major, minor) from a banner such as "OpenSSH_9.6p1, OpenSSL 3.0.13", or nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_openssh_version(
    std::string_view banner);
// The local client's version, read from a fresh `ssh -V`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_openssh_client_version();
// Whether the version has SSH_ASKPASS_REQUIRE (8.4 or later).
bool supports_askpass_require(std::pair<std::uint32_t, std::uint32_t> version);

// The names of a fresh `ssh -Q kex`, one per line of its standard output; empty when ssh cannot
// be run or does not exit with status 0.
std::vector<std::string> probe_kex_algorithms();

}  // namespace klv::ssh_manager
