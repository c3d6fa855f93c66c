#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <unordered_set>

#include "cli/cli.hpp"
#include "models/text_rules.hpp"

namespace klv::cli {
namespace {

constexpr std::array<std::string_view, 8> kOptions = {"--name",  "--host", "--port", "--user",
                                                      "--group", "--tag",  "--key",  "--jump"};

// Digits with an optional leading "+", 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with("+")) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<AddArgs, std::string> parse_add(const std::vector<std::string>& args) {
    AddArgs parsed;
    std::optional<std::string> name;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::vector<std::string> tag_values;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (option.find("pass") != std::string::npos || option.find("secret") != std::string::npos)
            return std::unexpected(std::string(
                "passwords are not taken on the command line; add the password to the server in "
                "the app"));
        if (std::find(kOptions.begin(), kOptions.end(), option) == kOptions.end())
            return std::unexpected(fmt::format("unknown option {}; {}", option, kAddUsage));
        if (i + 1 >= args.size()) return std::unexpected(option + " needs a value");
        const std::string& value = args[i + 1];
        if (option == "--tag") {
            tag_values.push_back(value);
            continue;
        }
        std::optional<std::string>* slot = option == "--name"    ? &name
                                           : option == "--host"  ? &host
                                           : option == "--port"  ? &port
                                           : option == "--user"  ? &parsed.user
                                           : option == "--group" ? &parsed.group
                                           : option == "--key"   ? &parsed.key
                                                                 : &parsed.jump;
        if (*slot) return std::unexpected(option + " is given twice");
        *slot = value;
    }
    if (port) {
        parsed.port = parse_port(*port);
        if (!parsed.port)
            return std::unexpected(std::string("--port must be a number from 1 to 65535"));
    }
    if (!name) return std::unexpected(fmt::format("--name is required; {}", kAddUsage));
    if (!host) return std::unexpected(fmt::format("--host is required; {}", kAddUsage));
    parsed.name = *name;
    parsed.host = *host;
    parsed.tags = tag_list(tag_values);
    return parsed;
}

std::vector<std::string> tag_list(const std::vector<std::string>& values) {
    std::vector<std::string> tags;
    std::unordered_set<std::string> seen;
    for (const auto& value : values) {
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view piece = models::text::trim(rest.substr(0, comma));
            if (!piece.empty() && seen.insert(lower(piece)).second) tags.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return tags;
}

}  // namespace klv::cli
