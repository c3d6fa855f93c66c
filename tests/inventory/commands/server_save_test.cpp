// The keyring-aware profile write against a real SQLite file and the in-memory keyring (which can
// refuse reads or writes like an unavailable Secret Service). Database write failures come from
// triggers that refuse changes to the servers table.

#include "inventory/commands/server_save.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "app/preload/preload_fixture.hpp"
#include "inventory/commands/server_commands.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/store/worker.hpp"

namespace klv::test {
namespace {

using Items = std::map<std::string, std::string>;
using commands::servers::save_profile_linked;

constexpr std::string_view kKnownSecret =
    "content contains a stored credential; use a runtime variable or secret reference instead";

models::ServerInput profile(const std::string& id) {
    models::ServerInput in;
    in.id = id;
    in.name = "web " + id;
    in.host = "10.0.0.5";
    in.port = 22;
    in.username = "deploy";
    in.protocols = {"ssh"};
    in.auth_type = "password";
    return in;
}

models::ServerInput with_secret(models::ServerInput in, std::optional<std::string> secret) {
    in.secret = std::move(secret);
    return in;
}

models::ServerInput with_key(models::ServerInput in) {
    in.auth_type = "key";
    in.private_key_path = "/home/ops/.ssh/id_ed25519";
    return in;
}

void expect_validation(const std::expected<std::string, DomainError>& saved,
                       const std::string& field, std::string_view message,
                       const std::string& label = "") {
    ASSERT_FALSE(saved) << label;
    EXPECT_EQ(saved.error().code(), "validation.invalid_value") << label;
    EXPECT_EQ(saved.error().context().at("field"), field) << label;
    EXPECT_EQ(saved.error().message(), message) << label;
}

class ServerSave : public ::testing::Test {
  protected:
    std::expected<std::string, DomainError> save(const models::ServerInput& in) {
        return save_profile_linked(world.state->db, in, {});
    }
    void saved(const models::ServerInput& in) {
        auto id = save(in);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(*id, *in.id);
    }
    void credential(const std::string& row_id, const std::string& server_id,
                    const std::string& ref) {
        world.exec(
            "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES "
            "(?1, ?2, ?3, 'password', '2026-01-01T00:00:00+00:00')",
            row_id, server_id, ref);
    }
    // "<secret_ref>/<auth_type>" of every credential row of the server, in id order.
    std::vector<std::string> rows_of(const std::string& server_id) {
        auto db = world.state->db.lock();
        auto st = db->prepare(
            "SELECT secret_ref || '/' || auth_type FROM credentials WHERE server_id = ?1 "
            "ORDER BY id");
        EXPECT_TRUE(st && st->bind(1, std::string_view(server_id)));
        std::vector<std::string> rows;
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            rows.push_back(st->column_text(0));
        }
        return rows;
    }
    std::string credential_id(const std::string& server_id) {
        return world.text("SELECT id FROM credentials WHERE server_id = ?1", server_id)
            .value_or("<none>");
    }
    void refuse_server_writes() {
        world.exec(
            "CREATE TRIGGER refuse_server_insert BEFORE INSERT ON servers BEGIN SELECT "
            "RAISE(ABORT, 'servers are read-only'); END");
        world.exec(
            "CREATE TRIGGER refuse_server_update BEFORE UPDATE ON servers BEGIN SELECT "
            "RAISE(ABORT, 'servers are read-only'); END");
    }

    ScopedLog log;
    World world;
    vault::platform::ScopedMemoryKeyring keyring;
    sync_worker::Worker worker;  // the sync worker's control block a save nudges
};

TEST_F(ServerSave, NewPasswordGoesToTheOwnEntryAndTheCredentialNamesIt) {
    saved(with_secret(profile("srv1"), "first-pass"));
    EXPECT_EQ(keyring->items(), (Items{{"server::srv1", "first-pass"}}));
    EXPECT_EQ(rows_of("srv1"), std::vector<std::string>{"server::srv1/password"});
    EXPECT_EQ(world.text("SELECT name FROM servers WHERE id = 'srv1'"), "web srv1");

    // No password typed ("" or none): the stored one stays and so does its credential row.
    const auto row = credential_id("srv1");
    for (const auto& secret : {std::optional<std::string>(""), std::optional<std::string>()}) {
        auto edited = with_secret(profile("srv1"), secret);
        edited.name = "renamed";
        saved(edited);
        EXPECT_EQ(keyring->items(), (Items{{"server::srv1", "first-pass"}}));
        EXPECT_EQ(credential_id("srv1"), row);
    }
    EXPECT_EQ(world.text("SELECT name FROM servers WHERE id = 'srv1'"), "renamed");

    // A new password replaces the entry and renews the row.
    saved(with_secret(profile("srv1"), "second-pass"));
    EXPECT_EQ(keyring->items(), (Items{{"server::srv1", "second-pass"}}));
    EXPECT_EQ(rows_of("srv1"), std::vector<std::string>{"server::srv1/password"});
    EXPECT_NE(credential_id("srv1"), row);
}

TEST_F(ServerSave, TheSamePasswordAgainLeavesTheKeyringAlone) {
    saved(with_secret(profile("srv1"), "same-pass"));
    const auto row = credential_id("srv1");
    // A keyring that refuses writes shows that nothing is written when the value is unchanged
    // (the rewrite of an identity's servers hands each the password it already holds).
    keyring->refuse_writes("the keyring is read-only");
    saved(with_secret(profile("srv1"), "same-pass"));
    EXPECT_EQ(keyring->items(), (Items{{"server::srv1", "same-pass"}}));
    EXPECT_NE(credential_id("srv1"), row);
    auto changed = save(with_secret(profile("srv1"), "other-pass"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "internal.unexpected");
    keyring->refuse_writes(std::nullopt);
}

TEST_F(ServerSave, ProfilesWithoutAStoredPasswordRemoveTheEntryAndTheRows) {
    struct Case {
        std::string name;
        std::function<models::ServerInput(models::ServerInput)> change;
    };
    const std::vector<Case> cases = {
        {"key login", with_key},
        {"outside secret manager",
         [](models::ServerInput in) {
             in.ssh_options = models::SshOptions{};
             in.ssh_options->external_password =
                 models::ExternalSecret{models::SecretManager::one_password, "op://ops/web/pw"};
             return in;
         }},
    };
    for (const auto& c : cases) {
        const std::string id = "srv-" + std::to_string(&c - cases.data());
        saved(with_secret(profile(id), "pass-" + id));
        ASSERT_EQ(rows_of(id).size(), 1u) << c.name;
        saved(c.change(profile(id)));
        EXPECT_EQ(keyring->items().count("server::" + id), 0u) << c.name;
        EXPECT_TRUE(rows_of(id).empty()) << c.name;
    }
}

TEST_F(ServerSave, AnEntryAConflictCopyStillBorrowsOutlivesTheSwitchToAKey) {
    saved(with_secret(profile("orig"), "orig-pass"));
    world.add_server("copy");
    credential("copy-row", "copy", "server::orig");

    // The copy cannot get its own password while the keyring refuses writes: the entry stays,
    // and the save succeeds all the same.
    keyring->refuse_writes("the keyring is read-only");
    saved(with_key(profile("orig")));
    EXPECT_EQ(keyring->items(), (Items{{"server::orig", "orig-pass"}}));
    EXPECT_TRUE(rows_of("orig").empty());
    EXPECT_EQ(rows_of("copy"), std::vector<std::string>{"server::orig/password"});

    // Once the keyring takes writes again the next save hands the password over and drops it.
    keyring->refuse_writes(std::nullopt);
    saved(with_key(profile("orig")));
    EXPECT_EQ(keyring->items(), (Items{{"server::copy", "orig-pass"}}));
    EXPECT_EQ(rows_of("copy"), std::vector<std::string>{"server::copy/password"});
}

TEST_F(ServerSave, ABorrowingServerTakesItsOwnCopyWhenTheKeyringAllows) {
    saved(with_secret(profile("orig"), "orig-pass"));
    world.add_server("copy");
    credential("copy-row", "copy", "server::orig");

    keyring->refuse_writes("the keyring is read-only");
    saved(profile("copy"));
    EXPECT_EQ(rows_of("copy"), std::vector<std::string>{"server::orig/password"});

    keyring->refuse_writes(std::nullopt);
    saved(profile("copy"));
    EXPECT_EQ(rows_of("copy"), std::vector<std::string>{"server::copy/password"});
    // The original still names its entry, so it is not released.
    EXPECT_EQ(keyring->items(),
              (Items{{"server::copy", "orig-pass"}, {"server::orig", "orig-pass"}}));

    // An entry nobody names any more after the copy is released.
    world.add_server("late");
    world.exec("DELETE FROM credentials WHERE server_id = 'orig'");
    credential("late-row", "late", "server::orig");
    saved(profile("late"));
    EXPECT_EQ(rows_of("late"), std::vector<std::string>{"server::late/password"});
    EXPECT_EQ(keyring->items(),
              (Items{{"server::copy", "orig-pass"}, {"server::late", "orig-pass"}}));
}

TEST_F(ServerSave, FtpNeedsSomePassword) {
    auto ftp = profile("ftp1");
    ftp.protocols = {"ssh", "ftp"};
    expect_validation(save(ftp), "secret",
                      "FTP requires a stored password because it cannot use the interactive SSH "
                      "password prompt");
    EXPECT_EQ(world.text("SELECT COUNT(*) FROM servers"), "0");

    // With a stored password, or one borrowed from the server it was copied from, it saves.
    ASSERT_TRUE(vault::platform::set_secret("server::ftp1", "ftp-pass"));
    saved(ftp);
    auto copy = ftp;
    copy.id = "ftp2";
    world.add_server("ftp2");
    credential("ftp2-row", "ftp2", "server::ftp1");
    keyring->refuse_writes("the keyring is read-only");
    saved(copy);
    EXPECT_EQ(rows_of("ftp2"), std::vector<std::string>{"server::ftp1/password"});
}

TEST_F(ServerSave, AFailedWriteUndoesTheKeyringChange) {
    struct Case {
        std::string name;
        std::optional<std::string> previous;  // stored before the failing save
        models::ServerInput input;
        bool existing = true;
        // A keyring that takes no writes could not put back a password deleted before the
        // failed commit: the switch to a key must leave the entry alone until the rows are gone.
        bool keyring_read_only = false;
    };
    const std::vector<Case> cases = {
        {"new password over an old one", "old-pass", with_secret(profile("s1"), "new-pass")},
        {"first password of a new server", std::nullopt, with_secret(profile("s2"), "new-pass"),
         false},
        {"switch to a key", "old-pass", with_key(profile("s3"))},
        {"switch to a key, keyring read-only", "old-pass", with_key(profile("s4")), true, true},
    };
    for (const auto& c : cases) {
        if (c.existing) saved(with_secret(profile(*c.input.id), c.previous));
        const auto rows = rows_of(*c.input.id);
        refuse_server_writes();
        if (c.keyring_read_only) keyring->refuse_writes("the keyring is read-only");

        auto result = save(c.input);
        keyring->refuse_writes(std::nullopt);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), "internal.unexpected") << c.name;
        const auto stored = keyring->items();
        const auto entry = stored.find("server::" + *c.input.id);
        EXPECT_EQ(entry == stored.end() ? std::nullopt : std::optional(entry->second), c.previous)
            << c.name;
        EXPECT_EQ(rows_of(*c.input.id), rows) << c.name;

        world.exec("DROP TRIGGER refuse_server_insert");
        world.exec("DROP TRIGGER refuse_server_update");
    }
}

// A new server's password is in the keyring before its row commits. A save that never reaches
// the commit and cannot take the password back (here: the rows refused and the keyring refusing
// deletes, as a process killed in between leaves it) leaves it noted, and the next start's sweep
// removes it. Only what this workspace noted is touched: another workspace's item of the same
// form, and the password of a server whose row did commit, stay.
TEST_F(ServerSave, APasswordWhoseSaveNeverCommittedGoesAtTheNextStart) {
    using commands::servers::pending_passwords;
    using commands::servers::sweep_unsaved_passwords;
    const auto notes = [&] {
        auto db = world.state->db.lock();
        return pending_passwords(*db).value();
    };
    saved(with_secret(profile("kept"), "kept-pass"));
    EXPECT_TRUE(notes().empty()) << "a save that commits leaves no note";
    ASSERT_TRUE(vault::platform::set_secret("server::elsewhere", "other-workspace"));

    refuse_server_writes();
    keyring->refuse_deletes("the keyring went away");
    ASSERT_FALSE(save(with_secret(profile("cut"), "cut-pass")));
    keyring->refuse_deletes(std::nullopt);
    world.exec("DROP TRIGGER refuse_server_insert");
    world.exec("DROP TRIGGER refuse_server_update");
    EXPECT_EQ(keyring->items().count("server::cut"), 1u);
    // A note whose row did commit (killed between the commit and the note's removal).
    world.exec(
        "INSERT INTO app_meta (key, value, updated_at) VALUES ('keyring_pending:server::kept', "
        "'kept', 't')");
    const auto found = notes();
    ASSERT_EQ(found.size(), 2u);

    // The keyring cannot be asked: nothing goes, the notes stay for the next start.
    keyring->refuse_deletes("no keyring yet");
    EXPECT_EQ(sweep_unsaved_passwords(world.state->db, found), 0u);
    keyring->refuse_deletes(std::nullopt);
    EXPECT_EQ(notes().size(), 1u) << "the committed server's note goes; the other waits";

    EXPECT_EQ(sweep_unsaved_passwords(world.state->db, notes()), 1u);
    EXPECT_EQ(keyring->items(),
              (Items{{"server::elsewhere", "other-workspace"}, {"server::kept", "kept-pass"}}));
    EXPECT_TRUE(notes().empty());
}

TEST_F(ServerSave, APasswordMustNotBeCopiedIntoStoredFields) {
    const std::string secret = "pasted-pass";
    struct Case {
        std::string name;
        std::function<void(models::ServerInput&)> paste;
        bool refused;
    };
    const auto options = [](models::ServerInput& in) -> models::SshOptions& {
        if (!in.ssh_options) in.ssh_options = models::SshOptions{};
        return *in.ssh_options;
    };
    const std::vector<Case> cases = {
        {"notes", [&](auto& in) { in.notes = "login with " + secret; }, true},
        {"tag",
         [&](auto& in) {
             in.tags = {"prod", secret};
         },
         true},
        {"group", [&](auto& in) { in.group_name = "ops/" + secret; }, true},
        {"environment value",
         [&](auto& in) {
             options(in).env_vars = {{"TOKEN", "x" + secret}};
         },
         true},
        {"proxy user",
         [&](auto& in) {
             options(in).proxy =
                 models::SshProxy{models::ProxyKind::socks5, "10.0.0.9", 1080, secret};
         },
         true},
        {"startup command", [&](auto& in) { options(in).startup_command = "echo " + secret; },
         false},
    };
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(&c - cases.data());
        auto in = with_secret(profile(id), secret);
        c.paste(in);
        auto result = save(in);
        if (c.refused) {
            expect_validation(result, "server",
                              "a password must not be copied into profile metadata", c.name);
            EXPECT_TRUE(keyring->items().empty()) << c.name;
            EXPECT_EQ(world.text("SELECT COUNT(*) FROM servers WHERE id = ?1", id), "0") << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << result.error().message();
        }
    }
}

TEST_F(ServerSave, ProfileTextHoldingAStoredCredentialIsRefused) {
    saved(with_secret(profile("other"), "other-pass"));
    auto in = profile("srv");
    in.notes = "same as other-pass";
    expect_validation(save(in), "server", kKnownSecret);
}

TEST_F(ServerSave, TheProfileNeedsAnId) {
    auto in = profile("x");
    in.id.reset();
    expect_validation(save(in), "id", "a server id is required");
    EXPECT_TRUE(keyring->items().empty());
}

TEST_F(ServerSave, KeyringFailuresAreInternal) {
    saved(with_secret(profile("srv"), "first-pass"));
    keyring->fail_with("the keyring is locked");
    auto result = save(with_secret(profile("srv"), "second-pass"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "internal.unexpected");
    keyring->fail_with(std::nullopt);
    EXPECT_EQ(keyring->items(), (Items{{"server::srv", "first-pass"}}));
}

TEST_F(ServerSave, ReleaseDeletesOnlyEntriesNobodyNames) {
    world.add_server("holder");
    credential("holder-row", "holder", "server::named");
    ASSERT_TRUE(vault::platform::set_secret("server::named", "named-pass"));
    ASSERT_TRUE(vault::platform::set_secret("server::loose", "loose-pass"));

    commands::servers::release(world.state->db, "server::named");
    commands::servers::release(world.state->db, "server::loose");
    EXPECT_EQ(keyring->items(), (Items{{"server::named", "named-pass"}}));

    ASSERT_TRUE(vault::platform::set_secret("server::loose", "loose-pass"));
    keyring->fail_with("the keyring is locked");
    commands::servers::release(world.state->db, "server::loose");
    EXPECT_EQ(log.count("could not remove a password no server uses any more: "), 1u);
}

TEST_F(ServerSave, SshOptionsAreCheckedAndHoldNoStoredSecret) {
    redaction::register_secret("known-secret-value");
    struct Case {
        std::string name;
        std::function<void(models::SshOptions&)> set;
        std::optional<std::string> field;  // nothing: accepted
        std::string message = std::string(kKnownSecret);
    };
    const std::vector<Case> cases = {
        {"plain options", [](auto&) {}, std::nullopt},
        {"invalid keepalive", [](auto& o) { o.keepalive_secs = 1; }, "ssh_options",
         "keepalive must be between 5 and 600 seconds"},
        {"startup command", [](auto& o) { o.startup_command = "login known-secret-value"; },
         "startup_command"},
        {"environment value",
         [](auto& o) {
             o.env_vars = {{"A", "ok"}, {"B", "known-secret-value"}};
         },
         "env_vars"},
        {"proxy host",
         [](auto& o) {
             o.proxy = models::SshProxy{models::ProxyKind::socks5, "known-secret-value", 1080, {}};
         },
         "proxy"},
        {"proxy user",
         [](auto& o) {
             o.proxy =
                 models::SshProxy{models::ProxyKind::http, "10.0.0.9", 3128, "known-secret-value"};
         },
         "proxy"},
    };
    EXPECT_TRUE(commands::servers::check_ssh_options(std::nullopt));
    for (const auto& c : cases) {
        models::SshOptions options;
        c.set(options);
        auto checked = commands::servers::check_ssh_options(options);
        if (!c.field) {
            EXPECT_TRUE(checked) << c.name;
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().context().at("field"), *c.field) << c.name;
        EXPECT_EQ(checked.error().message(), c.message) << c.name;
    }
}

// The server's and its password's sync mappings, as "dirty/change_seq" for each.
std::string marks(World& world, const std::string& id) {
    return world
        .text(
            "SELECT group_concat(dirty || '/' || change_seq, ' ') FROM (SELECT dirty, "
            "change_seq FROM sync_items WHERE local_id = ?1 ORDER BY local_table DESC)",
            id)
        .value_or("<none>");
}

void map_for_sync(World& world, const std::string& id) {
    for (const char* table : {"servers", "credentials"})
        world.exec(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, dirty, change_seq, "
            "updated_at) VALUES (?1 || ?2, ?1, ?2, 3, 0, 1, '2026-01-01T00:00:00+00:00')",
            table, id);
}

// A save pays one commit: its sync marks (server and password) are written in the profile's own
// transaction, and the worker is asked for a pass.
TEST_F(ServerSave, TheSyncMarksCommitWithTheProfile) {
    saved(with_secret(profile("s1"), "first-pass"));
    map_for_sync(world, "s1");
    ASSERT_EQ(marks(world, "s1"), "0/1 0/1");
    int commits = 0;
    {
        auto c = world.state->db.lock();
        sqlite3_commit_hook(
            c->handle(),
            [](void* n) {
                ++*static_cast<int*>(n);
                return 0;
            },
            &commits);
    }
    auto edited = profile("s1");
    edited.name = "renamed";
    auto [event, result] =
        commands::servers::save_server(world.state->db, &worker, edited, std::nullopt);
    {
        auto c = world.state->db.lock();
        sqlite3_commit_hook(c->handle(), nullptr, nullptr);
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(marks(world, "s1"), "1/2 1/2");
    EXPECT_EQ(world.text("SELECT name FROM servers WHERE id = 's1'"), "renamed");
    std::lock_guard lock(worker.schedule_mutex);
    EXPECT_TRUE(worker.schedule.nudge_at.has_value());
}

// A mark that cannot be written never leaves half a save: a refused mark is logged and the edit
// stands; a failure that ends the transaction undoes the edit, its keyring change included, and
// the save says so.
TEST_F(ServerSave, AFailedSyncMarkNeverLeavesHalfASave) {
    struct Case {
        std::string name;
        std::string raise;  // how the mark's update fails
        bool stands;        // whether the edit is kept
    };
    const std::vector<Case> cases = {
        {"the mark's statement is refused", "RAISE(ABORT, 'the marks are read-only')", true},
        {"the failure ends the transaction", "RAISE(ROLLBACK, 'database or disk is full')", false},
    };
    for (const auto& c : cases) {
        const std::string id = c.stands ? "kept" : "undone";
        saved(with_secret(profile(id), "old-pass"));
        map_for_sync(world, id);
        const auto rows = rows_of(id);
        const auto row = credential_id(id);
        world.exec("CREATE TEMP TRIGGER refuse_marks BEFORE UPDATE ON sync_items BEGIN SELECT " +
                   c.raise + "; END");
        auto edited = with_secret(profile(id), "new-pass");
        edited.name = "renamed";
        auto result = save(edited);
        world.exec("DROP TRIGGER refuse_marks");
        EXPECT_NE(log.text().find("could not mark a sync change: "), std::string::npos) << c.name;
        EXPECT_EQ(marks(world, id), "0/1 0/1") << c.name;
        if (c.stands) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message();
            EXPECT_EQ(world.text("SELECT name FROM servers WHERE id = ?1", id), "renamed");
            EXPECT_EQ(keyring->items().at("server::" + id), "new-pass") << c.name;
            EXPECT_NE(credential_id(id), row) << c.name << ": the credential row is renewed";
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().code(), "internal.unexpected") << c.name;
            EXPECT_EQ(world.text("SELECT name FROM servers WHERE id = ?1", id), "web " + id);
            EXPECT_EQ(keyring->items().at("server::" + id), "old-pass") << c.name;
            EXPECT_EQ(credential_id(id), row) << c.name;
            EXPECT_EQ(rows_of(id), rows) << c.name;
        }
    }
}

TEST(PersistentServerText, HoldsTheStoredTextsInOrderButNotTheStartupCommand) {
    auto in = profile("id-1");
    in.private_key_path = "/keys/a";
    in.group_name = "ops";
    in.tags = {"t1", "t2"};
    EXPECT_EQ(commands::servers::persistent_server_text(in),
              "web id-1\n10.0.0.5\ndeploy\n/keys/a\nops\n\nt1\nt2");

    in.notes = "n";
    in.ssh_options = models::SshOptions{};
    in.ssh_options->startup_command = "uptime";
    in.ssh_options->env_vars = {{"NAME_A", "va"}, {"NAME_B", "vb"}};
    in.ssh_options->proxy =
        models::SshProxy{models::ProxyKind::socks5, "proxy.example", 1080, "pu"};
    in.ssh_options->external_password =
        models::ExternalSecret{models::SecretManager::one_password, "op://v/i/f"};
    EXPECT_EQ(commands::servers::persistent_server_text(in),
              "web id-1\n10.0.0.5\ndeploy\n/keys/a\nops\nn\nt1\nt2\nva\nvb\nproxy.example\npu\n"
              "op://v/i/f");
}

}  // namespace
}  // namespace klv::test
