// Shared server notes through the real dispatcher on a real database file: where a server's note
// lives (a grant's access vault, or the first organisation's inventory vault), the optimistic
// save that keeps both versions of a concurrent edit, the refusals that leave the store as it
// was, the audit rows and the lock in front of both commands.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/time.hpp"
#include "recording/share/share.hpp"
#include "signed_in_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/presence/state.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/notes.hpp"
#include "team_rows.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using team_items::TeamItem;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kBeta = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";
constexpr const char* kFirst = "00000000-1111-4222-8333-444444444444";  // sorts before both

class SharedNotes : public SignedInTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_team());
        auto db = state->db.lock();
        // s-inv is linked to First (no inventory vault here), Acme and Beta; s-ro only to Beta,
        // whose inventory this member reads; s-grant came with a grant; s-plain is nobody's.
        ASSERT_TRUE(db->exec(fmt::format(
            "INSERT INTO servers (id, name, host, username, created_at, updated_at, org_grant_id, "
            "org_id) VALUES ('s-inv', 'a', 'h', 'u', 't', 't', NULL, NULL), "
            "('s-ro', 'b', 'h', 'u', 't', 't', NULL, NULL), "
            "('s-grant', 'c', 'h', 'u', 't', 't', 'g1', '{0}'), "
            "('s-plain', 'd', 'h', 'u', 't', 't', NULL, NULL)",
            kAcme)));
        add_vault(*db, "v-inv", kAcme, "inventory", std::nullopt, "writer");
        add_vault(*db, "v-acc", kAcme, "access", kUserId, "writer");
        add_vault(*db, "v-ro", kBeta, "inventory", std::nullopt, "reader");
        add_vault(*db, "v-first", kFirst, "shared", std::nullopt, "writer");
        for (const char* org : {kBeta, kFirst, kAcme})
            ASSERT_TRUE(team_store::link_inventory(*db, org, "ref-inv", "s-inv"));
        ASSERT_TRUE(team_store::link_inventory(*db, kBeta, "ref-ro", "s-ro"));
    }
    void grant_arrives() {
        auto db = state->db.lock();
        auto body = TeamItem::live(team_items::AccessGrantData{"g1", "ref-web"}).to_json();
        ASSERT_TRUE(team_store::store_remote(
            *db, {"v-acc", "gi-1", "access_grant", 1, 1, 1, false, *body}));
    }
    // Another member's edit, as the team sync stores it.
    void arrives(const std::string& vault, const std::string& ref, const std::string& text) {
        auto db = state->db.lock();
        auto body = TeamItem::live(team_items::ServerNoteData{ref, text, "bea@example.com",
                                                              "2026-01-02T03:04:05Z", "b", "p"})
                        .to_json();
        ASSERT_TRUE(
            team_store::store_remote(*db, {vault, team_notes::note_item_id(ref), "server_note",
                                           ++revision_, revision_, 1, false, *body}));
    }
    Answer save(const std::string& server, const std::string& text,
                std::optional<std::string> from) {
        json args{{"serverId", server}, {"text", text}};
        if (from) args["startedFrom"] = *from;
        return call("team_note_save", args);
    }
    std::string note_rows() {
        auto db = state->db.lock();
        auto q = db->prepare(
            "SELECT group_concat(vault_id || ':' || dirty || ':' || ifnull(body, ''), '|') FROM "
            "team_vault_items WHERE kind = 'server_note'");
        auto row = q->step();
        return row && *row ? q->column_optional_text(0).value_or("") : "";
    }
    std::string sharer() {
        auto db = state->db.lock();
        return recording_share::sharer(*db, kUserId);
    }

    std::uint64_t revision_ = 0;
};

TEST_F(SharedNotes, EditsKeepBothVersionsOfAConcurrentChange) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // Each row acts on what the rows before it left; `theirs` arrives from another member first.
    struct Step {
        const char* what;
        std::optional<std::string> theirs;
        std::string text;
        std::optional<std::string> from;  // nullopt: no startedFrom; "=": the stored text
        std::string expect_text;          // "conflict:" prefix: a conflict text, mine first
        bool pending;
    };
    const Step steps[] = {
        {"an empty text where nothing is stored writes nothing", {}, "", "", "", false},
        {"the page's rule: empty note opened, another text arrives", std::string("X"), "C", "",
         "conflict:C|X", true},
        {"no startedFrom overwrites", {}, "A", std::nullopt, "A", true},
        {"a text equal to the stored one is kept", {}, "A", "A", "A", true},
        {"both start from A, B arrives, C saved from A", std::string("B"), "C", "A", "conflict:C|B",
         true},
        {"saving C again from A conflicts again", {}, "C", "A", "conflict:", true},
        {"a resolved text saved from the conflict text replaces it", {}, "R", "=", "R", true},
        {"saving exactly the stored text writes nothing", {}, "R", "R", "R", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.theirs) {
            ASSERT_NO_FATAL_FAILURE(arrives("v-inv", "ref-inv", *s.theirs));
        }
        auto before = call("team_note_get", {{"serverId", "s-inv"}});
        ASSERT_TRUE(before.ok) << before.text;
        std::optional<std::string> from = s.from;
        if (from && *from == "=") from = before.value["text"].get<std::string>();
        const std::string rows = note_rows();
        auto got = save("s-inv", s.text, from);
        ASSERT_TRUE(got.ok) << got.text;
        EXPECT_EQ(got.value["org_id"], kAcme);
        EXPECT_EQ(got.value["editable"], true);
        EXPECT_EQ(got.value["pending"], s.pending);
        const std::string text = got.value["text"];
        if (s.expect_text.starts_with("conflict:")) {
            EXPECT_TRUE(got.value["conflict"].get<bool>()) << text;
            const auto sides = s.expect_text.substr(9);
            if (!sides.empty()) {
                const std::string mine = sides.substr(0, sides.find('|'));
                const std::string theirs = sides.substr(sides.find('|') + 1);
                EXPECT_TRUE(text.starts_with("<<<<<<< " + sharer() + " (")) << text;
                EXPECT_NE(text.find("\n" + mine + "\n=======\n" + theirs + "\n>>>>>>> " +
                                    "bea@example.com (2026-01-02T03:04:05Z)\n"),
                          std::string::npos)
                    << text;
            }
        } else {
            EXPECT_EQ(text, s.expect_text);
            EXPECT_FALSE(got.value["conflict"].get<bool>());
        }
        if (before.value["text"] == got.value["text"] && !s.theirs) {
            EXPECT_EQ(note_rows(), rows) << "a skipped write must not touch the row";
        } else if (s.pending) {
            EXPECT_EQ(got.value["edited_by"], sharer());
        }
    }
    const auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "team_note.save");
    EXPECT_EQ(rows.back().outcome, "ok");
}

TEST_F(SharedNotes, WhereTheNoteLives) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // A grant whose item has not arrived yet: nowhere.
    auto early = call("team_note_get", {{"serverId", "s-grant"}});
    ASSERT_TRUE(early.ok) << early.text;
    EXPECT_TRUE(early.value.is_null());
    auto refused = save("s-grant", "hello", std::nullopt);
    EXPECT_EQ(refused.field(), "server_id");
    EXPECT_EQ(refused.message(),
              "this server is not shared through an organization on this device");

    ASSERT_NO_FATAL_FAILURE(grant_arrives());
    auto saved = save("s-grant", "Disk at 91% on /var", "");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["org_id"], kAcme);
    EXPECT_EQ(saved.value["pending"], true);
    {
        auto db = state->db.lock();
        auto in_access = team_notes::note_in(*db, "v-acc", "ref-web");
        ASSERT_TRUE(in_access && *in_access);
        EXPECT_EQ((*in_access)->note.text, "Disk at 91% on /var");
        // An access copy keeps the base it started from: nothing agreed yet.
        EXPECT_EQ((*in_access)->note.base, team_notes::text_hash(""));
        EXPECT_EQ((*in_access)->note.parent, team_notes::text_hash(""));
        // The linked server: First sorts first but this device holds no inventory vault of it.
        auto spot = team_notes::spot(*db, "s-inv", kUserId);
        ASSERT_TRUE(spot && *spot);
        EXPECT_EQ((*spot)->org_id, kAcme);
        EXPECT_EQ((*spot)->server_ref, "ref-inv");
        EXPECT_EQ((*spot)->vault.vault_id, "v-inv");
        auto none = team_notes::spot(*db, "s-plain", kUserId);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    auto plain = call("team_note_get", {{"serverId", "s-plain"}});
    ASSERT_TRUE(plain.ok);
    EXPECT_TRUE(plain.value.is_null());
}

TEST_F(SharedNotes, RefusalsLeaveTheStoreAsItWas) {
    auto signed_out = save("s-inv", "x", std::nullopt);
    EXPECT_EQ(signed_out.code(), "account.required");
    auto get_out = call("team_note_get", {{"serverId", "s-inv"}});
    ASSERT_TRUE(get_out.ok);
    EXPECT_TRUE(get_out.value.is_null());
    ASSERT_NO_FATAL_FAILURE(sign_in());

    const std::string secret_msg =
        "Shared notes are visible to your organization and must not contain a password, private "
        "key or token. Remove it and save again.";
    struct Case {
        const char* what;
        std::string server, text, field, message;
    };
    const Case cases[] = {
        {"one byte over 64 KiB", "s-inv", std::string(65537, 'a'), "text",
         "notes are limited to 64 KiB"},
        {"a private key", "s-inv", "see\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl", "text",
         secret_msg},
        {"a token inside a URL", "s-inv", "https://x.test/?t=ghp_abc123", "text", secret_msg},
        {"a server nobody shares", "s-plain", "hello", "server_id",
         "this server is not shared through an organization on this device"},
        {"a vault this member only reads", "s-ro", "hello", "server_id", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = save(c.server, c.text, std::nullopt);
        ASSERT_FALSE(got.ok) << got.text;
        EXPECT_EQ(got.code(), "validation.invalid_value");
        EXPECT_EQ(got.field(), c.field);
        if (!c.message.empty()) {
            EXPECT_EQ(got.message(), c.message);
        }
        EXPECT_EQ(note_rows(), "");
    }
    auto full = save("s-inv", std::string(65536, 'a'), std::nullopt);
    EXPECT_TRUE(full.ok) << full.text.substr(0, 300);

    set_locked(*state, true);
    for (const char* name : {"team_note_get", "team_note_save"}) {
        auto locked = call(name, {{"serverId", "s-inv"}, {"text", "y"}}, true);
        EXPECT_EQ(locked.code(), "app.locked") << name;
    }
    set_locked(*state, false);
    std::int64_t saves = 0;
    std::string last;
    for (const auto& row : audit_rows(*state))
        if (row.action == "team_note.save") {
            saves += row.count;
            last = row.outcome;
        }
    // The lock refusals are not audited; every other save is, refusals included.
    EXPECT_EQ(saves, 7);
    EXPECT_EQ(last, "ok");
}

// The tabs the page reports open: per window, kept times for tabs reported again, the union over
// windows taking the earlier time, and refusals that leave the reported set as it was.
TEST_F(SharedNotes, PresenceReportsKeepEachWindowsTabs) {
    using presence::OpenSession;
    auto& cache = presence::STATE();
    auto open = [&] {
        std::lock_guard hold(cache.mutex);
        return cache.open_union();
    };
    auto report = [&](json sessions, std::optional<std::string> window = std::nullopt) {
        json args{{"sessions", std::move(sessions)}};
        if (window) args["window"] = *window;
        return call("team_presence_report", args);
    };
    ASSERT_TRUE(report(json::array(), "main").ok);
    ASSERT_TRUE(report(json::array(), "files-1").ok);
    const json t1{{"server_id", "s1"}, {"kind", "terminal"}};
    const json f1{{"server_id", "s1"}, {"kind", "files"}};
    const json t2{{"server_id", "s2"}, {"kind", "terminal"}};

    auto first = report({t1, t2, t1});
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_TRUE(first.value.is_null());
    auto after_first = open();
    ASSERT_EQ(after_first.size(), 2u);  // the duplicate collapsed
    const auto t1_since = after_first.at(OpenSession{"s1", "terminal"});

    // A second window's tabs join the main window's instead of replacing them.
    ASSERT_TRUE(report({f1, t1}, "files-1").ok);
    auto both = open();
    EXPECT_EQ(both.size(), 3u);
    EXPECT_EQ(both.at(OpenSession{"s1", "terminal"}), t1_since) << "the earlier time counts";

    // Reported again the main window's tab keeps its time; one left out is dropped.
    ASSERT_TRUE(report({t1}).ok);
    auto again = open();
    EXPECT_EQ(again.at(OpenSession{"s1", "terminal"}), t1_since);
    EXPECT_FALSE(again.contains(OpenSession{"s2", "terminal"}));

    json many = json::array();
    for (int i = 0; i < 256; ++i)
        many.push_back({{"server_id", fmt::format("s{}", i)}, {"kind", "files"}});
    struct Bad {
        const char* what;
        json sessions;
        std::optional<std::string> window;
        const char* message;
    };
    json too_many = many;
    too_many.push_back(t1);
    const Bad bad[] = {
        {"257 sessions", too_many, std::nullopt, "at most 256 sessions"},
        {"an upper-case kind",
         {{{"server_id", "s1"}, {"kind", "Terminal"}}},
         std::nullopt,
         "a session must be a terminal or files tab of a saved server"},
        {"a server id over 128 bytes",
         {{{"server_id", std::string(129, 'a')}, {"kind", "files"}}},
         std::nullopt,
         "a session must be a terminal or files tab of a saved server"},
        {"an upper-case window", {t1}, "Main", "a window label is 1 to 64 of a-z, 0-9 and \"-\""},
        {"an empty window", {t1}, "", "a window label is 1 to 64 of a-z, 0-9 and \"-\""},
        {"a window of 65",
         {t1},
         std::string(65, 'w'),
         "a window label is 1 to 64 of a-z, 0-9 and \"-\""},
    };
    for (const auto& b : bad) {
        auto got = report(b.sessions, b.window);
        EXPECT_FALSE(got.ok) << b.what;
        EXPECT_EQ(got.field(), "sessions") << b.what;
        EXPECT_EQ(got.message(), b.message) << b.what;
        EXPECT_EQ(open(), again) << b.what << " changed the reported tabs";
    }
    EXPECT_TRUE(report(many, std::string(64, 'w')).ok) << "256 sessions and a 64-byte label pass";
    ASSERT_TRUE(report(json::array(), std::string(64, 'w')).ok);

    // Closing the second window (the page reports [] for it) drops only its tabs.
    ASSERT_TRUE(report(json::array(), "files-1").ok);
    EXPECT_EQ(open(), (presence::OpenSince{{OpenSession{"s1", "terminal"}, t1_since}}));

    // A detached window's page reports without naming itself: the tabs are that window's, and
    // the main page's [] for it when it closes drops them.
    {
        Sent sent;
        ASSERT_TRUE(
            gate(make_call("team_presence_report", {{"sessions", {t2}}}, sent, "detached-abc")));
        auto outcome = sent.wait();
        ASSERT_TRUE(outcome && outcome->ok);
    }
    EXPECT_EQ(open().size(), 2u);
    ASSERT_TRUE(report({t1}).ok);
    EXPECT_TRUE(open().contains(OpenSession{"s2", "terminal"})) << "the main page's own report";
    ASSERT_TRUE(report(json::array(), "detached-abc").ok);
    EXPECT_EQ(open(), (presence::OpenSince{{OpenSession{"s1", "terminal"}, t1_since}}));

    set_locked(*state, true);
    EXPECT_EQ(call("team_presence_report", {{"sessions", json::array()}}, true).code(),
              "app.locked");
    set_locked(*state, false);
    EXPECT_EQ(open().size(), 1u);
    ASSERT_TRUE(report(json::array()).ok);
}

// Who else is on this member's shared servers: their own entries, stale ones and expired
// documents left out, one line per member and kind since the earliest of their devices.
TEST_F(SharedNotes, PresenceListsOtherMembersOnSharedServers) {
    constexpr const char* kWebRef = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    constexpr const char* kDbRef = "2c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    constexpr const char* kW = "7a7a7a7a-1111-4222-8333-444444444444";
    constexpr const char* kV = "8b8b8b8b-1111-4222-8333-444444444444";
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO servers (id, name, host, username, created_at, updated_at) VALUES "
            "('s-web', 'web', 'h', 'u', 't', 't'), ('s-db', 'db', 'h', 'u', 't', 't')"));
        ASSERT_TRUE(team_store::link_inventory(*db, kAcme, kWebRef, "s-web"));
        ASSERT_TRUE(team_store::link_inventory(*db, kAcme, kDbRef, "s-db"));
    }
    EXPECT_EQ(call("team_presence_list").value, json::array()) << "nobody signed in";
    ASSERT_NO_FATAL_FAILURE(sign_in());

    const auto now = std::chrono::system_clock::now();
    auto at = [&](int seconds) {
        return klv::time::format_rfc3339(now + std::chrono::seconds(seconds),
                                         klv::time::Fraction::kNone, klv::time::Offset::kZ);
    };
    auto entry = [&](const char* user, const char* email, const char* ref, const char* kind,
                     int started, int expires) {
        return presence::PresenceEntry{user, email, ref, kind, at(started), at(expires)};
    };
    auto& cache = presence::STATE();
    auto put = [&](std::vector<presence::PresenceEntry> entries, int expires) {
        std::lock_guard hold(cache.mutex);
        cache.snapshots.clear();
        cache.snapshots[kAcme] =
            presence::Snapshot{std::move(entries), now + std::chrono::seconds(expires)};
    };
    put(
        {
            entry(kUserId, "ops@example.com", kWebRef, "terminal", -60, 600),  // this member
            entry(kW, "w@example.test", kWebRef, "terminal", -30, 600),
            entry(kW, "w@example.test", kWebRef, "terminal", -90, 600),  // W's second device
            entry(kW, "w@example.test", kWebRef, "files", -10, 600),
            entry(kV, "v@example.test", kWebRef, "terminal", -20, -1),  // stale
            entry(kV, "a@example.test", kDbRef, "files", -5, -1),       // stale: s-db drops out
        },
        600);
    auto got = call("team_presence_list");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.value, json::parse(fmt::format(
                             R"([{{"server_id":"s-web","members":[
                             {{"user_id":"{0}","email":"w@example.test","kind":"files","started_at":"{1}"}},
                             {{"user_id":"{0}","email":"w@example.test","kind":"terminal","started_at":"{2}"}}]}}])",
                             kW, at(-10), at(-90))));

    put({entry(kW, "w@example.test", kWebRef, "terminal", -30, 600)}, 0);
    EXPECT_EQ(call("team_presence_list").value, json::array())
        << "an expired document counts for nothing before the next pass replaces it";

    set_locked(*state, true);
    EXPECT_EQ(call("team_presence_list", json::object(), true).code(), "app.locked");
    set_locked(*state, false);
    std::lock_guard hold(cache.mutex);
    cache.snapshots.clear();
}

}  // namespace
}  // namespace klv::test
