#include "models/server.hpp"

namespace klv::models {

bool Server::operator==(const Server&) const = default;

std::expected<ServerInput, std::string> decode_server_save_input(const nlohmann::json& args) {
    auto r = records::read_arg<ServerInput>(args, "input", "server_save");
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

std::string server_secret_ref(std::string_view server_id) {
    return "server::" + std::string(server_id);
}

}  // namespace klv::models
