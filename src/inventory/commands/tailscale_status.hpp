#pragma once
// `tailscale status --json`, run as a bounded child: found on PATH, standard input from
// /dev/null, both streams read to their end with 4 MiB kept each, killed with its process group
// after 15 seconds. Until the network tools bring their own runner, the import command uses this
// one.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace klv::vpn {

inline constexpr std::chrono::seconds kTailscaleLimit{15};

// A program's error output as a one-line excerpt: its first 3 non-blank lines, trimmed, joined by
// single spaces and cut to 400 characters plus "…"; "no error output" when nothing is left.
std::string first_lines(std::string_view text);

// The status JSON that `tailscale status --json` printed, or the message for the user.
std::expected<std::string, std::string> tailscale_status_json();

}  // namespace klv::vpn
