#include "models/server.hpp"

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

}  // namespace klv::models
