#pragma once
// How one run of the access script is judged, and the one form in which member keys are accepted
// and installed. Every run ends in a report or in exactly one catalogue error code.

#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/command_output.hpp"

namespace klv::server_access {

struct ScriptError {
    std::string code;
    std::string message;  // at most 200 characters
    bool operator==(const ScriptError&) const = default;
    friend void PrintTo(const ScriptError& e, std::ostream* os) {
        *os << e.code << " " << e.message;
    }
};

struct ScriptReport {
    std::vector<std::map<std::string, std::string>> records;
    std::vector<std::string> warnings;
    std::optional<ScriptError> error;  // always none in what classify returns
    bool operator==(const ScriptReport&) const = default;

    // The value of `key` in the first record that holds it.
    std::optional<std::string> value(std::string_view key) const;
};

using ScriptOutcome = std::variant<ScriptReport, ScriptError>;

// Never fails: script lines first, then (without a usable report) standard error and the exit
// status.
ScriptOutcome classify(const models::CommandOutput& output);

// "ssh-ed25519 " and the padded Base64 of the 51-byte key blob, no comment; or why not.
std::expected<std::string, std::string> normalize_member_key(std::string_view key);
// "SHA256:" and the unpadded Base64 of the blob's SHA-256, as OpenSSH prints it; or why not.
std::expected<std::string, std::string> fingerprint(std::string_view key);

}  // namespace klv::server_access
