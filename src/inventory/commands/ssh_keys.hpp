#pragma once
// The SSH keys this computer offers for a sign-in: private key files in ~/.ssh, the keys the
// running agent holds, and the PKCS#11 libraries installed at the usual places. What the keys are
// (type, size, fingerprint, comment) comes from ssh-keygen and ssh-add; no private key material is
// read here beyond the first line of a file, which says whether it is a private key at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::commands::ssh_keys {

// One key as `ssh-keygen -l` and `ssh-add -l` print it. The texts are the programs' own.
struct KeyDetails {
    std::string type;  // "ED25519", "RSA", "ECDSA-SK", ...
    std::uint32_t bits = 0;
    std::string fingerprint;  // "SHA256:..."
    std::string comment;

    bool operator==(const KeyDetails&) const = default;
};

// A line "<bits> <fingerprint> <comment> (<type>)"; nothing for any other line.
std::optional<KeyDetails> parse_key_line(std::string_view line);

// True when `line` (without its line end) is the first line of an OpenSSH or PEM private key.
bool is_private_key_header(std::string_view line);

struct LocalKey {
    std::string path;
    // Absent when ssh-keygen could not tell (an encrypted PEM key without its .pub file).
    std::optional<KeyDetails> details;
    bool has_public_key = false;
};

// The private key files directly in `home`/.ssh (regular files, not links), sorted by path. No
// such folder is an empty list.
Result<std::vector<LocalKey>> list_keys(const std::filesystem::path& home);

struct AgentKeys {
    bool available = false;
    std::vector<KeyDetails> keys;
};

// The keys of the agent listening on `socket` (its SSH_AUTH_SOCK); no socket, no ssh-add or an
// agent that does not answer is an unavailable agent.
AgentKeys agent_keys(const std::optional<std::string>& socket);

// The PKCS#11 libraries at the usual Debian places under `root`, each a regular file (after links)
// whose path passes the PKCS#11 library rule of the SSH options.
std::vector<std::string> pkcs11_libraries(const std::filesystem::path& root = "/");

}  // namespace klv::commands::ssh_keys
