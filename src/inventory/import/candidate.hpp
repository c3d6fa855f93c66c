#pragma once
// The helpers every format reader builds its candidates with.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/import/preview.hpp"

namespace klv::commands::servers::inventory_import {

inline constexpr std::string_view k_no_host_name =
    "no IP address or DNS name (is the machine stopped?)";
inline constexpr std::string_view k_no_host = "no host name";

// A new candidate of the trimmed name and host; every other field at its start value.
ImportCandidate candidate(std::string_view name, std::string_view host);
// 22 for a blank text; else a decimal number 1 to 65535 with an optional leading '+'.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);
// Sets the port from the text, or the port's message as the problem.
void set_port(ImportCandidate& c, std::string_view text);
// The host becomes the first non-blank address, trimmed; none sets the no-address problem.
void with_address(ImportCandidate& c, std::span<const std::string_view> addresses);
// "production", "staging" or "dev" for their usual spellings, else the lower-cased word; none
// for a blank text.
std::optional<std::string> environment(std::string_view text);
// The trimmed folder path as the group (none when blank); a path over 8 KiB is a problem. Every
// reader sets its folders through it, the CSV group cell and WinSCP's folders included.
void set_folder(ImportCandidate& c, std::string_view path);

// "user@host" split at its last at sign; without one, the default user and the whole text.
std::pair<std::string_view, std::string_view> split_user_host(std::string_view text,
                                                              std::string_view default_user);
// "DOMAIN\user" for a plain user name and a non-blank domain; else the user name unchanged.
std::string with_domain(std::string_view domain, std::string_view user);
// A key file: a PuTTY .ppk file only adds a note on its conversion, any other path is the key.
void putty_key(ImportCandidate& c, std::string_view path);

// The bastion candidates of one preview of one format, keyed by user, host and port text.
class Bastions {
  public:
    struct Spec {
        std::string_view user;  // trimmed by the caller where the format says so
        std::string_view host;
        std::string_view port_text;  // as the format gives it; blank gives 22
        std::string_view key_file;
        std::string note;  // the note of a newly made bastion
    };
    // Finds or appends the bastion of `spec` to `out` and routes `entry` through it.
    void route(std::vector<ImportCandidate>& out, ImportCandidate& entry, const Spec& spec);

  private:
    std::map<std::string, std::uint32_t, std::less<>> positions_;
};

}  // namespace klv::commands::servers::inventory_import
