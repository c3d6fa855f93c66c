#pragma once
// Server: one saved server profile; ServerInput: the record with which a profile is created or
// changed (server_save's `input`). Both are plain values; copying copies everything.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/appearance.hpp"
#include "models/console_options.hpp"
#include "models/record.hpp"
#include "models/ssh_options.hpp"

namespace klv::models {

// The environment label a profile gets when none is given.
inline std::string default_env() {
    return "dev";
}

struct RouteHop;

struct Server {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::uint16_t> rdp_port;
    std::optional<std::uint16_t> vnc_port;
    std::optional<std::string> anydesk_id;
    std::string username;
    std::vector<std::string> protocols;
    std::string auth_type;
    std::optional<std::string> private_key_path;
    std::vector<std::string> tags;
    std::optional<std::string> group_name;
    std::string environment = default_env();
    std::optional<std::string> notes;
    std::string created_at;
    std::string updated_at;
    // The bastion route, first hop first, when the loader resolved it; it has no JSON form.
    std::vector<RouteHop> route;
    SshOptions ssh_options;
    ConsoleOptions console_options;
    ServerAppearance appearance;
    MonitoringLinks monitoring_links;

    bool operator==(const Server&) const;
};

// How a bastion hop signs in. A key file always comes with its path.
struct HopAuth {
    enum class Kind { password, key_file, agent };
    Kind kind = Kind::agent;
    std::string key_path;  // set for key_file only
    bool operator==(const HopAuth&) const = default;
};

// One bastion of a route, holding the bastion's own profile. A hop built from the legacy single
// jump host carries a synthetic profile (no id, the jump host's host as its name, the server's
// own environment), so it is flagged: the policy checks skip it, and it never uses a password.
struct RouteHop {
    Server server;
    bool legacy = false;

    static RouteHop saved(Server profile) { return RouteHop{std::move(profile), false}; }
    static RouteHop from_legacy(Server profile) { return RouteHop{std::move(profile), true}; }

    // A saved hop: a password when its auth_type is "password", else its key file when the path
    // is not blank, else the agent or default keys. A legacy hop: its key file when it has one,
    // else the agent.
    static HopAuth auth(const RouteHop& hop);

    bool operator==(const RouteHop&) const = default;
};

struct ServerInput {
    std::optional<std::string> id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::uint16_t> rdp_port;
    std::optional<std::uint16_t> vnc_port;
    std::optional<std::string> anydesk_id;
    std::string username;
    std::vector<std::string> protocols;
    std::string auth_type;
    std::optional<std::string> private_key_path;
    std::vector<std::string> tags;
    std::optional<std::string> group_name;
    std::string environment = default_env();
    std::optional<std::string> notes;
    std::optional<SshOptions> ssh_options;
    std::optional<ConsoleOptions> console_options;
    std::optional<ServerAppearance> appearance;
    std::optional<MonitoringLinks> monitoring_links;
    // The login password, given once; never written to any JSON form, store or log.
    std::optional<std::string> secret;

    bool operator==(const ServerInput&) const = default;
};

// Decodes server_save's `input` from its argument object; the error is the text the page gets,
// "invalid args `input` for command `server_save`: <message>".
std::expected<ServerInput, std::string> decode_server_save_input(const nlohmann::json& args);

// The keyring reference of a profile's password: "server::" + id.
std::string server_secret_ref(std::string_view server_id);

inline constexpr std::uint16_t kDefaultFtpPort = 21;

// Whether a server is reached only over FTP: none of ssh, sftp and scp among its protocols.
bool ftp_only(std::span<const std::string_view> protocols);
bool ftp_only(const std::vector<std::string>& protocols);
// "user@host:port" with the port the server is reached by: its FTP port (21 unless set) for one
// reached only over FTP, whose record's SSH port says nothing of it, else its SSH port.
std::string address_text(std::string_view username, std::string_view host, std::uint16_t port,
                         std::optional<std::uint16_t> ftp_port, bool ftp_only);

}  // namespace klv::models

template <>
struct klv::records::Schema<klv::models::Server> {
    using R = klv::models::Server;
    static constexpr std::string_view name = "Server";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("name", &R::name, kRequired),
                                              field("host", &R::host, kRequired),
                                              field("port", &R::port, kRequired),
                                              field("ftp_port", &R::ftp_port),
                                              field("rdp_port", &R::rdp_port),
                                              field("vnc_port", &R::vnc_port),
                                              field("anydesk_id", &R::anydesk_id),
                                              field("username", &R::username, kRequired),
                                              field("protocols", &R::protocols),
                                              field("auth_type", &R::auth_type, kRequired),
                                              field("private_key_path", &R::private_key_path),
                                              field("tags", &R::tags),
                                              field("group_name", &R::group_name),
                                              field("environment", &R::environment),
                                              field("notes", &R::notes),
                                              field("created_at", &R::created_at),
                                              field("updated_at", &R::updated_at),
                                              field("ssh_options", &R::ssh_options),
                                              field("console_options", &R::console_options),
                                              field("appearance", &R::appearance),
                                              field("monitoring_links", &R::monitoring_links)};
};

// The one-time secret is read but never written: no JSON form may carry it.
template <>
struct klv::records::Schema<klv::models::ServerInput> {
    using R = klv::models::ServerInput;
    static constexpr std::string_view name = "ServerInput";
    static constexpr auto fields = std::tuple{field("id", &R::id),
                                              field("name", &R::name, kRequired),
                                              field("host", &R::host, kRequired),
                                              field("port", &R::port, kRequired),
                                              field("ftp_port", &R::ftp_port),
                                              field("rdp_port", &R::rdp_port),
                                              field("vnc_port", &R::vnc_port),
                                              field("anydesk_id", &R::anydesk_id),
                                              field("username", &R::username, kRequired),
                                              field("protocols", &R::protocols),
                                              field("auth_type", &R::auth_type, kRequired),
                                              field("private_key_path", &R::private_key_path),
                                              field("tags", &R::tags),
                                              field("group_name", &R::group_name),
                                              field("environment", &R::environment),
                                              field("notes", &R::notes),
                                              field("ssh_options", &R::ssh_options),
                                              field("console_options", &R::console_options),
                                              field("appearance", &R::appearance),
                                              field("monitoring_links", &R::monitoring_links),
                                              field("secret", &R::secret, kNeverWritten)};
};
