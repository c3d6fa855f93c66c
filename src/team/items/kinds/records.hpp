#pragma once
// The data records of team vault items that belong to team vaults alone (runbooks and snippets
// carry the personal sync records, incidents their own low-level record). Every member's device
// reads these, so member names, their order and how an absent value is written are part of the
// vault format: optionals are written as null, except `ssh_options`, left out when none. Records
// skip members they do not know and accept no positional form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "models/record.hpp"
#include "models/ssh_options.hpp"
#include "recording/bookmarks.hpp"
#include "team/server_access/server_access.hpp"

namespace klv::team_items {

// A server of the organisation inventory, or a member's copy of one in their access vault.
struct OrgServerData {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> ftp_port;
    std::optional<std::uint16_t> rdp_port;
    std::optional<std::uint16_t> vnc_port;
    std::optional<std::string> anydesk_id;
    std::string username;
    std::vector<std::string> protocols;
    std::vector<std::string> tags;
    std::optional<std::string> group_name;
    std::string environment;
    std::optional<std::string> notes;
    std::vector<std::string> host_keys;
    std::optional<std::string> member_key;  // the member_key item of a member's copy
    std::optional<models::SshOptions> ssh_options;
    std::uint8_t options_rev = 0;

    // Copies of inventory servers are rewritten only when this says they differ, so it compares
    // every field, list order and absent-against-default options included.
    bool operator==(const OrgServerData&) const = default;
};

struct AccessGrantData {
    std::string grant_id;
    std::string server_ref;
    std::string linux_username;
    server_access::AccountMode account_mode = server_access::AccountMode::created;
    server_access::LinuxLevel linux_level = server_access::LinuxLevel::user;
    bool archive_home = false;
    bool operator==(const AccessGrantData&) const = default;
};

struct MemberKeyData {
    std::string public_key;
    std::string fingerprint;
    bool operator==(const MemberKeyData&) const = default;
};

struct RecordingData {
    std::string title;
    std::string kind;
    std::optional<std::string> server_name;
    std::optional<std::string> environment;
    std::string started_at;
    std::uint64_t duration_ms = 0;
    std::string source_id;
    std::string shared_by;
    std::string shared_at;
    std::vector<session_recording::Bookmark> bookmarks;
    std::string cast;
    bool operator==(const RecordingData&) const = default;
};

struct ServerNoteData {
    std::string server_ref;
    std::string text;
    std::string edited_by;
    std::string edited_at;
    std::string base;    // hash of the text the edit started from
    std::string parent;  // hash of the text last agreed between sides
    bool operator==(const ServerNoteData&) const = default;
};

struct AccessRequestData {
    std::string grant_id;
    std::string reason;
    std::uint32_t duration_minutes = 0;
    std::string requested_at;
    bool operator==(const AccessRequestData&) const = default;
};

}  // namespace klv::team_items

#define KLV_TEAM_SCHEMA(Type, ...)                              \
    template <>                                                 \
    struct klv::records::Schema<klv::team_items::Type> {        \
        using R = klv::team_items::Type;                        \
        static constexpr std::string_view name = #Type;         \
        static constexpr bool allow_array = false;              \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
#define KLV_REQ(n, m) klv::records::field(n, &R::m, klv::records::kRequired)
#define KLV_DEF(n, m) klv::records::field(n, &R::m)

KLV_TEAM_SCHEMA(OrgServerData, KLV_REQ("name", name), KLV_REQ("host", host), KLV_REQ("port", port),
                KLV_DEF("ftp_port", ftp_port), KLV_DEF("rdp_port", rdp_port),
                KLV_DEF("vnc_port", vnc_port), KLV_DEF("anydesk_id", anydesk_id),
                KLV_REQ("username", username), KLV_DEF("protocols", protocols),
                KLV_DEF("tags", tags), KLV_DEF("group_name", group_name),
                KLV_REQ("environment", environment), KLV_DEF("notes", notes),
                KLV_DEF("host_keys", host_keys), KLV_DEF("member_key", member_key),
                klv::records::field("ssh_options", &R::ssh_options, klv::records::kOmitDefault),
                KLV_DEF("options_rev", options_rev));
KLV_TEAM_SCHEMA(AccessGrantData, KLV_REQ("grant_id", grant_id), KLV_REQ("server_ref", server_ref),
                KLV_REQ("linux_username", linux_username), KLV_REQ("account_mode", account_mode),
                KLV_REQ("linux_level", linux_level), KLV_DEF("archive_home", archive_home));
KLV_TEAM_SCHEMA(MemberKeyData, KLV_REQ("public_key", public_key),
                KLV_REQ("fingerprint", fingerprint));
KLV_TEAM_SCHEMA(RecordingData, KLV_REQ("title", title), KLV_REQ("kind", kind),
                KLV_DEF("server_name", server_name), KLV_DEF("environment", environment),
                KLV_REQ("started_at", started_at), KLV_REQ("duration_ms", duration_ms),
                KLV_REQ("source_id", source_id), KLV_REQ("shared_by", shared_by),
                KLV_REQ("shared_at", shared_at), KLV_DEF("bookmarks", bookmarks),
                KLV_REQ("cast", cast));
KLV_TEAM_SCHEMA(ServerNoteData, KLV_REQ("server_ref", server_ref), KLV_REQ("text", text),
                KLV_REQ("edited_by", edited_by), KLV_REQ("edited_at", edited_at),
                KLV_REQ("base", base), KLV_REQ("parent", parent));
KLV_TEAM_SCHEMA(AccessRequestData, KLV_REQ("grant_id", grant_id), KLV_REQ("reason", reason),
                KLV_REQ("duration_minutes", duration_minutes),
                KLV_REQ("requested_at", requested_at));

#undef KLV_DEF
#undef KLV_REQ
#undef KLV_TEAM_SCHEMA
