// A device's pass killed with SIGKILL at exact points (a real process, klv_sync_pass_runner, on a
// real SQLite file with the real Secret Service of a private bus), then run again: whatever the
// point, the next pass ends with every item once, no conflict copy, no failure, each synced
// password in the keyring, and the service holding one item per record.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "account/sync_account/join.hpp"
#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "models/command_output.hpp"
#include "models/server.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/test_secrets.hpp"
#include "sync/pass/pass.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::test {
namespace {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

constexpr const char* kUser = "5b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
constexpr int kSnippets = 70;  // with the servers, keys and runbook: two feed pages of 50
constexpr const char* kKeyMarker = "b3BlbnNzaC1rZXktdjEAAAAAcrashmarkerkeybody";

std::string password_of(int i) {
    return fmt::format("tangerine-crash-password-{}", i);
}
std::string server_name(int i) {
    return fmt::format("crash-host-{}", i);
}

// A database in a folder of its own, as the application keeps one.
struct Store {
    explicit Store(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir / "data");
        auto opened = database::open(dir / "data");
        EXPECT_TRUE(opened) << opened.error().display();
        db = std::make_unique<SharedDatabase>(std::move(*opened));
    }
    std::int64_t count(const std::string& sql) {
        auto c = db->lock();
        return c->query_int64(sql).value_or(-1);
    }
    std::vector<std::string> texts(const std::string& sql) {
        auto c = db->lock();
        auto st = c->prepare(sql);
        std::vector<std::string> out;
        if (!st) return out;
        while (true) {
            auto row = st->step();
            if (!row || !*row) break;
            out.push_back(st->is_null(0) ? "" : st->column_text(0));
        }
        return out;
    }
    std::unique_ptr<SharedDatabase> db;
};

struct RunnerEnd {
    bool paused = false;
    std::string line;  // the runner's last line when it was not killed
};

class Crashes : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        redaction::testing::reset();
        fake.enable_sync();
        fake.add_account({.user_id = kUser,
                          .email = "ops@example.com",
                          .device_of_token = {{"tok-a", "laptop"}, {"tok-b", "desktop"}}});
        {
            std::ofstream ca(dir / "ca.pem");
            ca << fake.ca().ca_pem();
        }
        auto secret = vault_crypto::random_bytes<32>();
        ASSERT_TRUE(secret);
        const sync_secrets::OsSecrets os;
        for (auto [store, secrets, token, keys] :
             {std::tuple{&a, static_cast<const sync_secrets::SecretStore*>(&a_secrets), "tok-a",
                         dir / "a" / "keys"},
              std::tuple{&b, static_cast<const sync_secrets::SecretStore*>(&os), "tok-b",
                         dir / "b" / "keys"}}) {
            vault_crypto::Key32 copy = *secret;
            sync_engine::Device device{*store->db, *secrets, keys};
            auto joined = sync_account::join_vault(
                vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(copy)), device,
                session(token));
            ASSERT_TRUE(joined) << joined.error().text();
        }
        fill_a();
        auto pushed = pass_a();
        ASSERT_GE(pushed.pushed, static_cast<std::uint64_t>(kSnippets + 5));
        items_at_start = live_items();
    }
    void TearDown() override { redaction::testing::reset(); }

    sync_engine::Session session(const std::string& token) {
        auto client = SyncClient::make(fake.origin(), token);
        EXPECT_TRUE(client);
        return {kUser, std::move(*client)};
    }
    sync_engine::SyncReport pass_a() {
        sync_engine::Device device{*a.db, a_secrets, dir / "a" / "keys"};
        auto report = sync_engine::sync_once(device, session("tok-a"));
        EXPECT_TRUE(report) << (report ? "" : report.error().text());
        return report.value_or(sync_engine::SyncReport{});
    }

    // Three servers with saved passwords, one with a key file, the snippets and a runbook.
    void fill_a() {
        auto c = a.db->lock();
        for (int i = 0; i < 3; ++i) {
            models::ServerInput in{.name = server_name(i),
                                   .host = server_name(i) + ".crash.internal",
                                   .port = 22,
                                   .username = "ops",
                                   .protocols = {"ssh"},
                                   .auth_type = "password"};
            auto id = database::upsert_server(*c, in);
            ASSERT_TRUE(id) << id.error().display();
            ASSERT_TRUE(
                database::record_credential(*c, *id, models::server_secret_ref(*id), "password"));
            a_secrets.items[models::server_secret_ref(*id)] = password_of(i);
        }
        const auto key = dir / "a" / "ssh" / "id_crash";
        std::filesystem::create_directories(key.parent_path());
        std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                           << kKeyMarker << "\n-----END OPENSSH PRIVATE KEY-----\n";
        std::filesystem::permissions(
            key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        models::ServerInput keyed{.name = "crash-keyed",
                                  .host = "crash-keyed.internal",
                                  .port = 22,
                                  .username = "deploy",
                                  .protocols = {"ssh"},
                                  .auth_type = "key",
                                  .private_key_path = key.string()};
        ASSERT_TRUE(database::upsert_server(*c, keyed));
        for (int i = 0; i < kSnippets; ++i) {
            models::CommandSnippetInput s;
            s.label = fmt::format("crash snippet {:03}", i);
            s.command = fmt::format("echo crash-snippet-marker-{:03}", i);
            ASSERT_TRUE(database::save_command_snippet(*c, s));
        }
        ASSERT_TRUE(database::save_runbook_from(
            *c, "Crash runbook", "",
            "name: Crash runbook\nsteps:\n  - name: one\n    command: echo crash-runbook-marker\n",
            std::nullopt, runbook_versions::VersionSource::save));
    }

    // Runs B's pass in the runner; with a point, kills it there.
    RunnerEnd run_b(const std::string& point = "", std::uint64_t count = 0, int occurrence = 1) {
        std::vector<std::string> argv = {KLV_SYNC_PASS_RUNNER,
                                         (dir / "b" / "data").string(),
                                         (dir / "b" / "keys").string(),
                                         fake.origin(),
                                         (dir / "ca.pem").string(),
                                         "tok-b",
                                         kUser};
        if (!point.empty())
            argv.insert(argv.end(), {point, std::to_string(count), std::to_string(occurrence)});
        ++runs;
        const auto home = dir / fmt::format("run-{}", runs);
        std::filesystem::create_directories(home);
        auto env = merged_environment({{"HOME", home.string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_STATE_HOME", (home / "state").string()}});
        std::vector<char*> args, envp;
        for (auto& s : argv)
            args.push_back(s.data());
        args.push_back(nullptr);
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string got;
        char ch;
        RunnerEnd run;
        while (::read(out[0], &ch, 1) == 1) {
            if (ch != '\n') {
                got += ch;
                continue;
            }
            if (got == "paused") {
                run.paused = true;
                ::kill(pid, SIGKILL);
                break;
            }
            run.line = got;
            got.clear();
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (run.paused) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        return run;
    }

    std::size_t live_items() const {
        std::size_t n = 0;
        for (const auto& item : fake.sync_items(kUser))
            n += item.deleted ? 0 : 1;
        return n;
    }

    // What every crash case ends with, once the next pass has run.
    void expect_whole(std::size_t extra_snippets = 0) {
        EXPECT_EQ(b.count("SELECT count(*) FROM servers"), 4);
        EXPECT_EQ(b.count("SELECT count(*) FROM credentials"), 3);
        EXPECT_EQ(b.count("SELECT count(DISTINCT label) FROM command_snippets"),
                  static_cast<std::int64_t>(kSnippets + extra_snippets));
        EXPECT_EQ(b.count("SELECT count(*) FROM command_snippets"),
                  static_cast<std::int64_t>(kSnippets + extra_snippets));
        EXPECT_EQ(b.count("SELECT count(*) FROM runbook_versions WHERE source = 'sync'"), 1);
        for (const char* table : {"servers", "runbooks"})
            EXPECT_EQ(b.count(fmt::format(
                          "SELECT count(*) FROM {} WHERE name LIKE '% (conflict copy)'", table)),
                      0)
                << table;
        EXPECT_EQ(b.count("SELECT count(*) FROM command_snippets WHERE label LIKE '% (conflict "
                          "copy)'"),
                  0);
        EXPECT_EQ(b.count("SELECT count(*) FROM sync_failures"), 0);
        EXPECT_EQ(b.count("SELECT count(*) FROM sync_items WHERE pending = 1 OR dirty = 1"), 0);
        // Each password reached B's keyring under B's own reference.
        const sync_secrets::OsSecrets os;
        for (int i = 0; i < 3; ++i) {
            const auto ids =
                b.texts("SELECT id FROM servers WHERE name = '" + server_name(i) + "'");
            ASSERT_EQ(ids.size(), 1u) << server_name(i);
            auto got = os.get(models::server_secret_ref(ids[0]));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->value_or("<none>"), password_of(i));
        }
        EXPECT_EQ(live_items(), items_at_start + extra_snippets);
    }

    // Nothing of the fixture in any request the service saw, nor a secret in the runner's logs.
    void expect_nothing_in_clear() {
        std::vector<std::string> markers = {
            kKeyMarker,       "crash-runbook-marker", "crash-snippet-marker-007",
            "crash.internal", "crash-host-1",         "crash snippet 069"};
        for (int i = 0; i < 3; ++i)
            markers.push_back(password_of(i));
        for (const auto& m : markers) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.data());
            std::string hex;
            for (unsigned char ch : m)
                hex += fmt::format("{:02x}", ch);
            std::string url = base64::encode(bytes, m.size(), false);
            for (auto& ch : url)
                ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
            const std::set<std::string> spellings = {
                m, base64::encode(bytes, m.size(), false), url, hex,
                nlohmann::json(m).dump().substr(1, nlohmann::json(m).dump().size() - 2)};
            for (const auto& r : fake.requests()) {
                std::string seen = r.method + " " + r.target + " " + r.body;
                for (const auto& [name, value] : r.headers)
                    seen += " " + name + ": " + value;
                for (const auto& s : spellings)
                    EXPECT_EQ(seen.find(s), std::string::npos) << r.target << " holds " << m;
            }
        }
        std::size_t logs = 0;
        for (int run = 1; run <= runs; ++run)
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(dir / fmt::format("run-{}", run))) {
                if (!entry.is_regular_file()) continue;
                logs += entry.path().extension() == ".log" ? 1 : 0;
                std::ostringstream text;
                text << std::ifstream(entry.path()).rdbuf();
                for (const auto& m :
                     {password_of(0), password_of(1), password_of(2), std::string(kKeyMarker)})
                    EXPECT_EQ(text.str().find(m), std::string::npos) << entry.path();
            }
        EXPECT_GE(logs, static_cast<std::size_t>(runs));  // each run wrote its log
    }

    ScopedLog log;
    TempDir dir;
    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    Store a{dir / "a"}, b{dir / "b"};
    TestSecrets a_secrets;
    std::size_t items_at_start = 0;
    int runs = 0;
};

struct Point {
    const char* what;
    const char* point;
    std::uint64_t count;
    int occurrence;
    bool passwords_missing;  // the kill leaves credential rows without their passwords
};

class KilledDuringThePull : public Crashes, public ::testing::WithParamInterface<Point> {};

// B's first pull killed after page 1's commit (page 2 never asked for), in page 2 after 10
// items, or between a page's commit and its keyring writes; the next pass ends whole.
TEST_P(KilledDuringThePull, TheNextPassEndsWhole) {
    const auto& p = GetParam();
    const auto killed = run_b(p.point, p.count, p.occurrence);
    ASSERT_TRUE(killed.paused) << killed.line;
    EXPECT_GT(b.count("SELECT cursor FROM sync_state"), 0);  // a page was committed
    const sync_secrets::OsSecrets os;
    std::size_t missing = 0;
    for (const auto& ref : b.texts("SELECT secret_ref FROM credentials")) {
        auto got = os.get(ref);
        ASSERT_TRUE(got);
        missing += got->has_value() ? 0 : 1;
    }
    if (p.passwords_missing) {
        EXPECT_GT(missing, 0u);
    }
    const auto done = run_b();
    EXPECT_TRUE(done.line.starts_with("ok ")) << done.line;
    EXPECT_TRUE(done.line.ends_with(" 0 0")) << done.line;  // no conflict copy, no failure
    expect_whole();
    expect_nothing_in_clear();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledDuringThePull,
                         ::testing::Values(Point{"AfterPage1", "page committed", 0, 1, false},
                                           Point{"InsidePage2", "item applied", 10, 2, false},
                                           Point{"BeforeTheKeyringWork", "before keyring work", 0,
                                                 1, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Crashes, KilledAfterTheServiceStoredABatchOrInTheMiddleOfItsOutcomes) {
    const Point points[] = {
        {"after the batch was stored", "batch stored", 0, 1, false},
        {"in the middle of the outcomes", "outcome recorded", 3, 1, false},
    };
    ASSERT_TRUE(run_b().line.starts_with("ok "));
    std::size_t added = 0;
    for (const auto& p : points) {
        SCOPED_TRACE(p.what);
        {
            auto c = b.db->lock();
            for (int i = 0; i < 6; ++i, ++added) {
                models::CommandSnippetInput s;
                s.label = fmt::format("b snippet {:03}", added);
                s.command = fmt::format("echo crash-snippet-marker-b{:03}", added);
                ASSERT_TRUE(database::save_command_snippet(*c, s));
            }
        }
        const auto killed = run_b(p.point, p.count, p.occurrence);
        ASSERT_TRUE(killed.paused) << killed.line;
    }
    const auto done = run_b();
    EXPECT_TRUE(done.line.starts_with("ok ")) << done.line;
    EXPECT_TRUE(done.line.ends_with(" 0 0")) << done.line;
    expect_whole(added);
    // A sees B's snippets once each.
    pass_a();
    EXPECT_EQ(a.count("SELECT count(*) FROM command_snippets WHERE label LIKE 'b snippet %'"),
              static_cast<std::int64_t>(added));
    EXPECT_EQ(a.count("SELECT count(*) FROM command_snippets WHERE label LIKE '% (conflict copy)'"),
              0);
    expect_nothing_in_clear();
}

}  // namespace
}  // namespace klv::test
