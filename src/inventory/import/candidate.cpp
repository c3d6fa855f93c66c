#include "inventory/import/candidate.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

ImportCandidate candidate(std::string_view name, std::string_view host) {
    ImportCandidate c;
    c.name = text::trim(name);
    c.host = text::trim(host);
    return c;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t.empty()) return 22;
    const auto value = text::unsigned_number(t, 10, 65535);
    if (!value || *value == 0)
        return std::unexpected(fmt::format("port {} is not between 1 and 65535", t));
    return static_cast<std::uint16_t>(*value);
}

void set_port(ImportCandidate& c, std::string_view text) {
    auto port = parse_port(text);
    if (port)
        c.port = *port;
    else
        c.problem = std::move(port.error());
}

void with_address(ImportCandidate& c, std::span<const std::string_view> addresses) {
    for (std::string_view a : addresses) {
        const std::string_view t = text::trim(a);
        if (!t.empty()) {
            c.host = t;
            return;
        }
    }
    c.host.clear();
    c.problem = std::string(k_no_host_name);
}

std::optional<std::string> environment(std::string_view t) {
    std::string word = text::lower(text::trim(t));
    if (word.empty()) return std::nullopt;
    if (word == "prod" || word == "prd" || word == "live" || word == "production")
        return "production";
    if (word == "stage" || word == "stg" || word == "staging" || word == "preprod")
        return "staging";
    if (word == "dev" || word == "development" || word == "test" || word == "testing" ||
        word == "qa")
        return "dev";
    return word;
}

void set_folder(ImportCandidate& c, std::string_view path) {
    if (path.size() > k_max_folder_bytes) {
        c.problem = "its folder path is longer than 8 KiB";
        return;
    }
    const std::string_view t = text::trim(path);
    if (t.empty())
        c.group_name.reset();
    else
        c.group_name = std::string(t);
}

std::pair<std::string_view, std::string_view> split_user_host(std::string_view t,
                                                              std::string_view default_user) {
    const std::size_t at = t.rfind('@');
    if (at == std::string_view::npos) return {default_user, t};
    return {t.substr(0, at), t.substr(at + 1)};
}

std::string with_domain(std::string_view domain, std::string_view user) {
    const std::string_view d = text::trim(domain);
    if (d.empty() || user.empty() || user.find('\\') != std::string_view::npos ||
        user.find('@') != std::string_view::npos)
        return std::string(user);
    return fmt::format("{}\\{}", d, user);
}

void putty_key(ImportCandidate& c, std::string_view path) {
    if (path.empty()) return;
    if (path.size() >= 4 && ascii::iequals(path.substr(path.size() - 4), ".ppk")) {
        c.notes += fmt::format(
            " Its key {} is in PuTTY's format: export it with PuTTYgen (Conversions, Export "
            "OpenSSH key) and select the exported file.",
            path);
        return;
    }
    c.private_key_path = std::string(path);
}

void Bastions::route(std::vector<ImportCandidate>& out, ImportCandidate& entry, const Spec& spec) {
    const std::string_view host = text::trim(spec.host);
    const std::string key =
        text::lower(fmt::format("{}@{}:{}", text::trim(spec.user), host, spec.port_text));
    auto found = positions_.find(key);
    std::uint32_t position;
    if (found != positions_.end()) {
        position = found->second;
    } else {
        ImportCandidate b = candidate(host, host);
        b.username = spec.user;
        b.group_name = entry.group_name;
        b.tags = {"bastion"};
        b.notes = spec.note;
        putty_key(b, spec.key_file);
        set_port(b, spec.port_text);
        position = static_cast<std::uint32_t>(out.size());
        out.push_back(std::move(b));
        positions_.emplace(key, position);
    }
    entry.route = {position};
    entry.notes += fmt::format(" Connects through the bastion {}.", host);
}

}  // namespace klv::commands::servers::inventory_import
