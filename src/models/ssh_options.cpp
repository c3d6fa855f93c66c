#include "models/ssh_options.hpp"

#include <fmt/format.h>

#include "models/text_rules.hpp"
#include "models/vpn_profile.hpp"

namespace klv::models {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool full_library_path(std::string_view v) {
    bool full =
        (v.starts_with("/") && !v.starts_with("//")) ||
        (v.size() >= 4 && is_ascii_letter(v[0]) && v[1] == ':' && (v[2] == '/' || v[2] == '\\'));
    if (!full) return false;
    auto cut = v.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? v : v.substr(cut + 1));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view n = name;
    return n.ends_with(".so") || n.ends_with(".dylib") || n.ends_with(".dll") ||
           n.find(".so.") != std::string_view::npos;
}

bool env_name_ok(std::string_view n) {
    if (n.empty() || n.size() > 64) return false;
    if (!(n[0] == '_' || is_ascii_letter(n[0]))) return false;
    for (char c : n)
        if (!(c == '_' || is_ascii_letter(c) || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

std::optional<std::string> validate_option_path(std::string_view label, std::string_view value) {
    if (value.size() > 4096 || text::trim(value).empty())
        return fmt::format("the {} path must be 1 to 4096 characters", label);
    if (value.find('"') != std::string_view::npos || text::has_control(value))
        return fmt::format("the {} path must be a single line without double quotes", label);
    return std::nullopt;
}

std::optional<std::string> SshOptions::validate() const {
    if (keepalive_secs && (*keepalive_secs < 5 || *keepalive_secs > 600))
        return "keepalive must be between 5 and 600 seconds";
    if (startup_command) {
        if (text::char_count(*startup_command) > 1000)
            return "the startup command is longer than 1000 characters";
        if (text::has_control(*startup_command)) return "the startup command must be a single line";
    }
    if (certificate_path)
        if (auto e = validate_option_path("certificate file", *certificate_path)) return e;
    if (identity_agent)
        if (auto e = validate_option_path("SSH agent", *identity_agent)) return e;
    if (pkcs11_provider) {
        if (auto e = validate_option_path("PKCS#11 library", *pkcs11_provider)) return e;
        if (!full_library_path(*pkcs11_provider))
            return "the PKCS#11 library must be the full path of a .so, .dylib or .dll file on "
                   "this computer";
    }
    if (env_vars.size() > 32) return "at most 32 environment variables can be sent";
    for (std::size_t i = 0; i < env_vars.size(); ++i) {
        const EnvVar& v = env_vars[i];
        if (!env_name_ok(v.name))
            return "environment variable names are letters, digits and _ (not first), up to 64 "
                   "characters";
        if (text::char_count(v.value) > 512)
            return fmt::format("the value of {} is longer than 512 characters", v.name);
        if (text::has_control(v.value) || v.value.find_first_of("\"'\\") != std::string::npos)
            return fmt::format(
                "the value of {} must be a single line without quotes or backslashes", v.name);
        for (std::size_t j = 0; j < i; ++j)
            if (env_vars[j].name == v.name)
                return fmt::format("the environment variable {} is set twice", v.name);
    }
    if (proxy)
        if (auto e = proxy->validate()) return e;
    if (vpn_profile)
        if (auto e = vpn::validate_profile(*vpn_profile)) return e;
    if (external_password)
        if (auto e = external_password->validate()) return e;
    return std::nullopt;
}

}  // namespace klv::models
