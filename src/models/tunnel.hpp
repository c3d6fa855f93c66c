#pragma once
// Tunnel: one saved SSH port forward of one server. The record enforces nothing; the tunnel
// manager checks kinds, ports and hosts before it starts a forward.

#include <cstdint>
#include <optional>
#include <string>

#include "models/record.hpp"

namespace klv::models {

struct Tunnel {
    std::string id;
    std::string server_id;
    std::string type;  // "local", "remote" or "dynamic"
    std::optional<std::string> local_host;
    std::uint16_t local_port = 0;
    std::optional<std::string> remote_host;
    std::optional<std::uint16_t> remote_port;
    std::string status;  // "starting", "active", "failed", "stopped", "closed", "interrupted"
    std::string created_at;
    // When it ended with the application's clean quit ("closed"); unset for every other status.
    std::optional<std::string> ended_at;

    bool operator==(const Tunnel&) const = default;
};

}  // namespace klv::models

template <>
struct klv::records::Schema<klv::models::Tunnel> {
    using R = klv::models::Tunnel;
    static constexpr std::string_view name = "Tunnel";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("server_id", &R::server_id, kRequired),
                                              field("type", &R::type, kRequired),
                                              field("local_host", &R::local_host),
                                              field("local_port", &R::local_port, kRequired),
                                              field("remote_host", &R::remote_host),
                                              field("remote_port", &R::remote_port),
                                              field("status", &R::status),
                                              field("created_at", &R::created_at),
                                              field("ended_at", &R::ended_at)};
};
