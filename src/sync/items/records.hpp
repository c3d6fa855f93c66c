#pragma once
// The data records of personal sync items, one per item kind, and the two reference forms they
// use. Other devices read these records, so the member names, their order and how an absent
// value is written are part of the sync format: "with or null" members are optionals written as
// null, "left out when none" members carry kOmitDefault, and defaulted members are plain values
// whose null is refused like any other wrong type. Records skip members they do not know (a
// newer writer may add some); none of them accepts the positional (array) form.
//
// Module klv_sync_items (src/sync/items/): the whole personal item format: the data records
// (`records.hpp`) and the plaintext (`item_plaintext.hpp`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/appearance.hpp"
#include "models/console_options.hpp"
#include "models/record.hpp"
#include "models/ssh_options.hpp"

namespace klv::sync_items {

// A reference to a private key inside a data record: the synced ssh_key item, or a file path
// on the writing device. One JSON object with exactly one of the keys "ssh_key" and "path".
struct KeyRef {
    enum class Form { SshKey, Path };
    Form form = Form::Path;
    std::string value;
    bool operator==(const KeyRef&) const = default;

    static Result<KeyRef> from_json(const nlohmann::json& value);
    std::string to_json() const;
};

inline constexpr std::string_view kKeyRefOneKey =
    "a key reference must be an object with exactly one of `ssh_key` or `path`";

// The link of a server to a synced identity: `item` none means the server uses no identity.
struct IdentityLink {
    std::optional<std::string> item;
    bool operator==(const IdentityLink&) const = default;
};

// A synced SSH key: the private key text is a secret; holders wipe it when done.
struct SshKeyData {
    std::string label;
    std::string private_key;
    std::optional<std::string> public_key;
    bool operator==(const SshKeyData&) const = default;
};

struct IdentityData {
    std::string name;
    std::string username;
    std::string auth_type;
    std::optional<KeyRef> key;
    std::optional<std::string> password;  // secret
    bool operator==(const IdentityData&) const = default;
};

// The revision of the set of server option members this writer fills; a receiver keeps the
// options an older writer could not know.
inline constexpr std::uint8_t kServerOptionsRev = 5;

struct ServerData {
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
    std::optional<KeyRef> key;
    std::vector<std::string> tags;
    std::optional<std::string> group_name;
    std::string environment;
    std::optional<std::string> notes;
    std::optional<models::SshOptions> ssh_options;
    std::optional<models::ConsoleOptions> console_options;
    std::optional<models::ServerAppearance> appearance;
    std::optional<models::MonitoringLinks> monitoring_links;
    std::optional<IdentityLink> identity;  // none: nothing said about the identity
    std::uint8_t options_rev = 0;
    bool operator==(const ServerData&) const = default;
};

// A server's saved password.
struct CredentialData {
    std::string server;    // the server's item id
    std::string password;  // secret
    bool operator==(const CredentialData&) const = default;
};

// The single jump host of one server.
struct JumpHostData {
    std::string server;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    KeyRef key;
    bool operator==(const JumpHostData&) const = default;
};

// A server's route through bastions: item ids of the bastion servers in hop order.
struct RouteData {
    std::string server;
    std::vector<std::string> hops;
    bool operator==(const RouteData&) const = default;
};

struct SnippetData {
    std::string label;
    std::string command;
    std::vector<std::string> tags;
    bool operator==(const SnippetData&) const = default;
};

struct RunbookVersionData {
    std::uint32_t number = 0;
    std::string author;
    std::string created_at;
    std::string plan_hash;
    std::optional<std::string> content_yaml;
    std::optional<std::uint32_t> restored_from;
    bool operator==(const RunbookVersionData&) const = default;
};

struct RunbookData {
    std::string name;
    std::string description;
    std::string content_yaml;
    std::vector<RunbookVersionData> versions;
    bool operator==(const RunbookData&) const = default;
};

}  // namespace klv::sync_items

template <>
struct klv::records::Custom<klv::sync_items::KeyRef> {
    static constexpr std::string_view expectation = "a key reference";
    static constexpr std::string_view page_type = "{ ssh_key: string } | { path: string }";

    template <class C>
    static void read(C& c, klv::sync_items::KeyRef& out) {
        using Form = klv::sync_items::KeyRef::Form;
        if (c.peek() != Token::Object) c.fail_type(expectation);
        c.begin_object();
        std::string_view key;
        bool seen = false;
        while (c.next_key(key)) {
            if (seen) c.fail_key(std::string(klv::sync_items::kKeyRefOneKey));
            static constexpr std::array<std::string_view, 2> names = {"ssh_key", "path"};
            if (key == "ssh_key")
                out.form = Form::SshKey;
            else if (key == "path")
                out.form = Form::Path;
            else
                c.fail_key(unknown_variant(key, names));
            read_value(c, out.value);
            seen = true;
        }
        if (!seen) c.fail(std::string(klv::sync_items::kKeyRefOneKey));
    }

    template <class Out>
    static void write(Out& out, const klv::sync_items::KeyRef& v) {
        out.append(v.form == klv::sync_items::KeyRef::Form::SshKey ? "{\"ssh_key\":"
                                                                   : "{\"path\":");
        write_to(out, v.value);
        out.push_back('}');
    }
};

#define KLV_ITEM_SCHEMA(Type, ...)                              \
    template <>                                                 \
    struct klv::records::Schema<klv::sync_items::Type> {        \
        using R = klv::sync_items::Type;                        \
        static constexpr std::string_view name = #Type;         \
        static constexpr bool allow_array = false;              \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
#define KLV_REQ(n, m) klv::records::field(n, &R::m, klv::records::kRequired)
#define KLV_DEF(n, m) klv::records::field(n, &R::m)
#define KLV_OMIT(n, m) klv::records::field(n, &R::m, klv::records::kOmitDefault)

KLV_ITEM_SCHEMA(IdentityLink, KLV_DEF("item", item));
KLV_ITEM_SCHEMA(SshKeyData, KLV_REQ("label", label), KLV_REQ("private_key", private_key),
                KLV_DEF("public_key", public_key));
KLV_ITEM_SCHEMA(IdentityData, KLV_REQ("name", name), KLV_REQ("username", username),
                KLV_REQ("auth_type", auth_type), KLV_DEF("key", key),
                KLV_DEF("password", password));
KLV_ITEM_SCHEMA(ServerData, KLV_REQ("name", name), KLV_REQ("host", host), KLV_REQ("port", port),
                KLV_DEF("ftp_port", ftp_port), KLV_DEF("rdp_port", rdp_port),
                KLV_DEF("vnc_port", vnc_port), KLV_DEF("anydesk_id", anydesk_id),
                KLV_REQ("username", username), KLV_DEF("protocols", protocols),
                KLV_REQ("auth_type", auth_type), KLV_DEF("key", key), KLV_DEF("tags", tags),
                KLV_DEF("group_name", group_name), KLV_REQ("environment", environment),
                KLV_DEF("notes", notes), KLV_OMIT("ssh_options", ssh_options),
                KLV_OMIT("console_options", console_options), KLV_OMIT("appearance", appearance),
                KLV_OMIT("monitoring_links", monitoring_links), KLV_OMIT("identity", identity),
                KLV_DEF("options_rev", options_rev));
KLV_ITEM_SCHEMA(CredentialData, KLV_REQ("server", server), KLV_REQ("password", password));
KLV_ITEM_SCHEMA(JumpHostData, KLV_REQ("server", server), KLV_REQ("host", host),
                KLV_REQ("port", port), KLV_REQ("username", username), KLV_REQ("key", key));
KLV_ITEM_SCHEMA(RouteData, KLV_REQ("server", server), KLV_REQ("hops", hops));
KLV_ITEM_SCHEMA(SnippetData, KLV_REQ("label", label), KLV_REQ("command", command),
                KLV_DEF("tags", tags));
KLV_ITEM_SCHEMA(RunbookVersionData, KLV_REQ("number", number), KLV_DEF("author", author),
                KLV_DEF("created_at", created_at), KLV_DEF("plan_hash", plan_hash),
                KLV_OMIT("content_yaml", content_yaml), KLV_OMIT("restored_from", restored_from));
KLV_ITEM_SCHEMA(RunbookData, KLV_REQ("name", name), KLV_DEF("description", description),
                KLV_REQ("content_yaml", content_yaml), KLV_OMIT("versions", versions));

#undef KLV_OMIT
#undef KLV_DEF
#undef KLV_REQ
#undef KLV_ITEM_SCHEMA
