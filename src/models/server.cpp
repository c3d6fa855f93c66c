#include "models/server.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace klv::models {

bool Server::operator==(const Server&) const = default;

HopAuth RouteHop::auth(const RouteHop& hop) {
    const Server& s = hop.server;
    if (!hop.legacy && s.auth_type == "password") return {HopAuth::Kind::password, {}};
    // The caller passes the path to ssh, so a path of white space counts as none.
    if (s.private_key_path && !utf8::is_blank(*s.private_key_path))
        return {HopAuth::Kind::key_file, *s.private_key_path};
    return {HopAuth::Kind::agent, {}};
}

std::expected<ServerInput, std::string> decode_server_save_input(const nlohmann::json& args) {
    auto r = records::read_arg<ServerInput>(args, "input", "server_save");
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

std::string server_secret_ref(std::string_view server_id) {
    return "server::" + std::string(server_id);
}

namespace {

bool is_ssh_protocol(std::string_view p) {
    return p == "ssh" || p == "sftp" || p == "scp";
}

}  // namespace

bool ftp_only(std::span<const std::string_view> protocols) {
    bool ftp = false;
    for (const auto p : protocols) {
        if (is_ssh_protocol(p)) return false;
        ftp = ftp || p == "ftp";
    }
    return ftp;
}

bool ftp_only(const std::vector<std::string>& protocols) {
    std::vector<std::string_view> views(protocols.begin(), protocols.end());
    return ftp_only(std::span<const std::string_view>(views));
}

std::string address_text(std::string_view username, std::string_view host, std::uint16_t port,
                         std::optional<std::uint16_t> ftp_port, bool only_ftp) {
    return fmt::format("{}@{}:{}", username, host,
                       only_ftp ? ftp_port.value_or(kDefaultFtpPort) : port);
}

}  // namespace klv::models
