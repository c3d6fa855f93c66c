#pragma once
// The servers exchange file (".klvservers"): a chosen set of server profiles with the bastions
// their routes need, and nothing secret (no password, keyring reference, identity or full key
// path), so that it can be handed to a colleague or another computer. One module owns the format:
// the records, the writer's builder (`Export`), the strict reader that turns a file into an
// import preview, and the recognition of such a file by its name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "inventory/import/preview.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "store/database.hpp"

namespace klv::commands::servers {

// A path the application opens as a servers file: not an option ("-..."), and the extension of
// its last component is "klvservers" in any ASCII letter case (a hidden name such as
// ".klvservers" has none).
bool is_servers_file(std::string_view path);

}  // namespace klv::commands::servers

namespace klv::commands::servers::inventory_import::klvservers {

inline constexpr std::string_view k_format_id = "kelvantrim-servers";
inline constexpr std::uint32_t k_version = 1;
inline constexpr std::size_t k_max_servers = 2000;
inline constexpr std::size_t k_max_route = 8;

// The protocols a file can carry, in their canonical order. FTP, AnyDesk and serial lines have
// no name here.
enum class Protocol : std::uint8_t { ssh, sftp, rdp, vnc, telnet };
std::string_view protocol_name(Protocol p);

struct SharedEnvVar {
    std::string name;
    std::string value;

    bool operator==(const SharedEnvVar&) const = default;
};

struct SharedSshOptions {
    std::optional<std::uint32_t> keepalive_secs;
    bool compression = false;
    bool legacy_algorithms = false;
    std::vector<SharedEnvVar> env_vars;

    bool operator==(const SharedSshOptions&) const = default;
    bool is_default() const { return *this == SharedSshOptions{}; }
};

struct SharedServer {
    std::string name;
    std::string host;
    std::vector<Protocol> protocols;
    std::uint16_t port = 22;
    std::optional<std::uint16_t> rdp_port;
    std::optional<std::uint16_t> vnc_port;
    std::optional<std::uint16_t> telnet_port;
    std::string username;
    std::optional<std::string> key_file;
    std::optional<std::string> group;
    std::vector<std::string> tags;
    std::optional<std::string> environment;
    std::vector<std::string> route;
    SharedSshOptions ssh_options;

    bool operator==(const SharedServer&) const = default;
};

struct SharedFile {
    std::string format;
    std::uint32_t version = 0;
    std::vector<SharedServer> servers;

    bool operator==(const SharedFile&) const = default;
};

// A bare file name: 1 to 255 bytes, not "." or "..", no "/", "\" or ":", and no control
// character (below U+0020, or U+007F to U+009F).
bool is_file_name(std::string_view text);

// ---- writing -------------------------------------------------------------------------------

// The file's server object of a loaded profile and its (valid, saved) route; every text passes
// through the redactor. Callers wait for the redactor's preload before they take the database.
SharedServer shared_server(const models::Server& server, const std::vector<models::RouteHop>& hops);

// One export run over the database: each requested id is added with its bastions before it, or
// counted as left out. Ids are visited once however often they are reached.
class Export {
  public:
    Export(database::Connection& c, const std::vector<std::string>& requested);

    // Adds the server (and first its bastions), or counts why it stays out. Fails on a store
    // error and on an id that names no server ("server {id} no longer exists").
    Status add(const std::string& id);

    const std::vector<SharedServer>& servers() const { return servers_; }
    std::size_t exported = 0;     // requested servers written
    std::size_t bastions = 0;     // servers written only because a route needs them
    std::size_t managed = 0;      // left out: an organisation manages them
    std::size_t unsupported = 0;  // left out: the file cannot carry them

  private:
    // Which servers are granted by an organisation and which have a stored route, read once per
    // export, so that a server with neither costs one profile read.
    Status load_kinds();
    // A server row as stored (unchecked), read once per export: bastions are shared by many.
    Result<const models::Server*> row(const std::string& id);
    // The stored route of a server that has one (route::stored, with the bastions' rows shared).
    Result<std::vector<models::RouteHop>> stored_route(const std::string& id);

    database::Connection& c_;
    bool kinds_loaded_ = false;
    std::set<std::string, std::less<>> granted_;
    std::set<std::string, std::less<>> routed_;
    std::map<std::string, std::optional<models::Server>, std::less<>> rows_;
    std::set<std::string, std::less<>> requested_;
    std::set<std::string, std::less<>> visited_;
    std::set<std::string, std::less<>> written_;
    std::vector<SharedServer> servers_;
};

// The file's text: two spaces of indentation per level, one member per line, the keys in record
// order, no line feed after the final brace, UTF-8 (bytes that are not become U+FFFD).
std::string write_file(const std::vector<SharedServer>& servers);

// ---- reading -------------------------------------------------------------------------------

// The first candidate with each name met so far and how many candidates carry that name.
struct NameSeen {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};
using NameTable = std::unordered_map<std::string, NameSeen>;

// The strict parse of the text: unknown or repeated members, wrong types, ports out of range and
// unknown protocols are all refused, with the reader's text and its position.
Result<SharedFile> parse(std::string_view text);

// The candidate of the server at `position` (from 0) of a file whose earlier candidates are
// `built`, their names in `names`. `ssh_folder` is where key files are looked for (none without a
// home folder). The fatal checks (no protocol, too long a route, a key file that is no bare name)
// are the caller's.
ImportCandidate entry(const SharedServer& server, std::size_t position,
                      const std::vector<ImportCandidate>& built, const NameTable& names,
                      const std::optional<std::filesystem::path>& ssh_folder);

// The whole reader: the file's bytes to the finished preview of format klvservers, or the message
// for the user.
std::expected<ImportPreview, std::string> read(
    std::string_view bytes, const std::optional<std::filesystem::path>& ssh_folder);

}  // namespace klv::commands::servers::inventory_import::klvservers

template <>
struct klv::records::Enum<klv::commands::servers::inventory_import::klvservers::Protocol> {
    using P = klv::commands::servers::inventory_import::klvservers::Protocol;
    static constexpr std::string_view name = "Protocol";
    static constexpr std::array values = {
        std::pair{P::ssh, std::string_view("ssh")}, std::pair{P::sftp, std::string_view("sftp")},
        std::pair{P::rdp, std::string_view("rdp")}, std::pair{P::vnc, std::string_view("vnc")},
        std::pair{P::telnet, std::string_view("telnet")}};
};

template <>
struct klv::records::Schema<klv::commands::servers::inventory_import::klvservers::SharedEnvVar> {
    using R = klv::commands::servers::inventory_import::klvservers::SharedEnvVar;
    static constexpr std::string_view name = "SharedEnvVar";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired), field("value", &R::value, kRequired)};
};

template <>
struct klv::records::Schema<
    klv::commands::servers::inventory_import::klvservers::SharedSshOptions> {
    using R = klv::commands::servers::inventory_import::klvservers::SharedSshOptions;
    static constexpr std::string_view name = "SharedSshOptions";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("keepalive_secs", &R::keepalive_secs, kOmitDefault),
                   field("compression", &R::compression, kOmitDefault),
                   field("legacy_algorithms", &R::legacy_algorithms, kOmitDefault),
                   field("env_vars", &R::env_vars, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::commands::servers::inventory_import::klvservers::SharedServer> {
    using R = klv::commands::servers::inventory_import::klvservers::SharedServer;
    static constexpr std::string_view name = "SharedServer";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields = std::tuple{field("name", &R::name, kRequired),
                                              field("host", &R::host, kRequired),
                                              field("protocols", &R::protocols, kRequired),
                                              field("port", &R::port),
                                              field("rdp_port", &R::rdp_port, kOmitDefault),
                                              field("vnc_port", &R::vnc_port, kOmitDefault),
                                              field("telnet_port", &R::telnet_port, kOmitDefault),
                                              field("username", &R::username),
                                              field("key_file", &R::key_file, kOmitDefault),
                                              field("group", &R::group, kOmitDefault),
                                              field("tags", &R::tags, kOmitDefault),
                                              field("environment", &R::environment),
                                              field("route", &R::route, kOmitDefault),
                                              field("ssh_options", &R::ssh_options, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::commands::servers::inventory_import::klvservers::SharedFile> {
    using R = klv::commands::servers::inventory_import::klvservers::SharedFile;
    static constexpr std::string_view name = "SharedFile";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("format", &R::format, kRequired), field("version", &R::version, kRequired),
                   field("servers", &R::servers, kRequired)};
};
