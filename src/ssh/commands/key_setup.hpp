#pragma once
// Putting an SSH key to use: installing a local public key in a server account's
// authorized_keys (ssh_key_install), and making a new key held by a FIDO security key with
// ssh-keygen (ssh_key_generate_security_key).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"

namespace klv::commands::ssh_key_setup {

inline constexpr std::size_t kMaxPublicKeyBytes = 16 * 1024;
inline constexpr std::size_t kMaxCommentChars = 256;
// The install step runs with prompts allowed, so a password login has time to be answered; the
// user must touch the authenticator while ssh-keygen waits.
inline constexpr std::chrono::seconds kInstallLimit{120};
inline constexpr std::chrono::seconds kGenerateLimit{120};

inline constexpr std::string_view kNotAPublicKeyMessage = "this is not an SSH public key file";
inline constexpr std::string_view kKeyExistsMessage = "a key file already exists at this path";

// One public key line "type base64 [comment]".
struct PublicKey {
    std::string type;
    std::string base64;
    std::string comment;  // empty when the line has none
    std::string line;     // the line as it goes into authorized_keys

    bool operator==(const PublicKey&) const = default;
};

// The key of a public key file's text: one line (a final line end allowed) of an accepted type
// whose key decodes to that type; nothing otherwise.
std::optional<PublicKey> parse_public_key(std::string_view text);

// The remote script that adds `key_line` to ~/.ssh/authorized_keys unless it is already there.
std::string install_script(std::string_view key_line);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::ssh_key_setup
