// Device sign-in and sign-out against the fake account service on loopback TLS with its device
// flow, a real SQLite file, the in-memory keyring (which can refuse writes) and the real audit
// log; the challenge table and the document refresh run on a manual clock.

#include "account/commands/license.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/page_events.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/meta.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "sync/commands/sync_status.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"

namespace klv::test {
namespace {

namespace license = commands::license;
using namespace std::chrono_literals;

constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";

class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        fake.enable_device_flow();
        fake.add_account({.user_id = kUser, .email = "ops@example.com"});
        auto opened = database::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().display();
        state = std::make_shared<AppState>(std::move(*opened), false);
        audit_into(state);
        account::testing::set_clock(&clock);
        account::testing::clear_challenges();
        license::reactions::clear();
        license::reactions::add(license::reactions::Published::tray, "tray",
                                [this](bool changed) { tray_refreshes += changed ? 1 : 0; });
        account::SESSION.store(account::account_session());
    }
    void TearDown() override {
        license::stop();
        license::testing::set_clock(nullptr);
        account::testing::set_clock(nullptr);
        license::reactions::clear();
    }

    std::string start(const std::optional<std::string>& name = std::nullopt) {
        auto s = license::sign_in_start(*state, name);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? s->challenge_id : "";
    }
    std::expected<account::SignInPoll, DomainError> poll(const std::string& id) {
        return license::sign_in_poll(*state, id);
    }
    // Starts, approves and polls once: signed in.
    void signed_in() {
        const std::string id = start();
        fake.approve(fake.user_codes().back(), kUser);
        auto p = poll(id);
        ASSERT_TRUE(p) << p.error().message();
        ASSERT_EQ(p->state, "authorized");
    }
    std::size_t requests_to(std::string_view path) {
        std::size_t n = 0;
        for (const auto& r : fake.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }
    std::optional<std::string> token() {
        auto t = vault::platform::get_secret(account::kTokenReference);
        return t ? *t : std::nullopt;
    }
    bool has_document() {
        auto db = state->db.lock();
        return database::commercial_value_get(*db, account::kDocumentKey)
            .value_or(std::nullopt)
            .has_value();
    }

    ScopedLog log;
    TempDir dir;
    ScopedEnv env;
    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    vault::platform::ScopedMemoryKeyring keyring;
    clock::testing::ManualClock clock{std::chrono::system_clock::now()};
    // The sync worker's control block, as the sync install registers it.
    std::shared_ptr<sync_worker::Worker> worker = std::make_shared<sync_worker::Worker>(clock);
    std::shared_ptr<AppState> state;
    int tray_refreshes = 0;
};

TEST_F(SignIn, StartRepliesAndDeviceNames) {
    const std::string code48(48, 'd');
    auto reply = [&](nlohmann::json patch) {
        nlohmann::json body = {{"device_code", code48},
                               {"user_code", "ABCD-EFGH"},
                               {"verification_uri", "not checked at all"},
                               {"verification_uri_complete", "https://example.com/a?c=1"},
                               {"expires_in", 600},
                               {"interval", 5}};
        for (const auto& [k, v] : patch.items())
            body[k] = v;
        return ScriptedReply{.body = body.dump()};
    };
    struct Case {
        const char* name;
        nlohmann::json patch;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a 31-byte device code",
         {{"device_code", std::string(31, 'd')}},
         "account service returned an invalid sign-in challenge"},
        {"a 7-byte user code",
         {{"user_code", "ABCDEFG"}},
         "account service returned an invalid sign-in challenge"},
        {"interval 0", {{"interval", 0}}, "account service returned an invalid sign-in challenge"},
        {"expires_in 0",
         {{"expires_in", 0}},
         "account service returned an invalid sign-in challenge"},
        {"an http address",
         {{"verification_uri_complete", "http://example.com/a"}},
         "account service returned an insecure verification URL"},
        {"a relative address",
         {{"verification_uri_complete", "/activate"}},
         "account service returned an invalid verification URL"},
        {"a missing field", {{"interval", nullptr}}, "invalid sign-in response"},
        {"accepted", nlohmann::json::object(), nullptr},
        {"2^63 seconds", {{"expires_in", 9223372036854775808ull}}, nullptr},
    };
    for (const auto& c : cases) {
        fake.script("POST", "/v1/auth/device/start", reply(c.patch));
        auto s = license::sign_in_start(*state, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().code(), "remote.operation_failed") << c.name;
            EXPECT_EQ(s.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(s) << c.name << ": " << s.error().message();
            EXPECT_EQ(s->verification_uri, "not checked at all");
            EXPECT_EQ(s->challenge_id.size(), 36u);
        }
    }
    // The 2^63 challenge expires 600 s after the start: pending at 599 s, ended at 600 s.
    fake.refuse_tokens(428, "authorization_pending");
    auto last = account::challenges_lock();
    std::string id;
    std::int64_t expiry = 0;
    for (const auto& [k, v] : account::CHALLENGES().table)
        if (v.expires_at > expiry) std::tie(id, expiry) = std::pair(k, v.expires_at);
    last.unlock();
    clock.advance(599s);
    EXPECT_EQ(poll(id).value().state, "authorization_pending");
    clock.advance(1s);
    EXPECT_EQ(poll(id).error().code(), "account.sign_in_ended");

    // Device names: the default, trimmed, 80 letters beyond ASCII, and 81 refused after the
    // device id was made.
    std::string eighty, eighty_one;
    for (int i = 0; i < 80; ++i)
        eighty += "\xc3\xa9";
    eighty_one = eighty + "\xc3\xa9";
    struct Name {
        std::optional<std::string> given;
        std::optional<std::string> sent;
    };
    // Without a name the first sign-in offers the computer's host name; a later one keeps the
    // name this device signed in under, and one refused keeps the name it had.
    const std::string host = [] {
        auto db_name = std::string();
        std::array<char, 256> h{};
        if (::gethostname(h.data(), h.size() - 1) == 0) db_name = h.data();
        return db_name.empty() || db_name == "localhost" ? std::string("Kelvantrim Desktop")
                                                         : db_name;
    }();
    for (const Name& n : std::vector<Name>{{std::nullopt, host},
                                           {"   ", host},
                                           {"  laptop \t", "laptop"},
                                           {std::nullopt, "laptop"},
                                           {"", "laptop"},
                                           {eighty, eighty},
                                           {eighty_one, std::nullopt},
                                           {std::nullopt, eighty}}) {
        fake.clear_requests();
        auto s = license::sign_in_start(*state, n.given);
        if (!n.sent) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().code(), "validation.invalid_value");
            EXPECT_EQ(s.error().context().at("field"), "device_name");
            EXPECT_EQ(s.error().message(), "device name must be 80 characters or fewer");
            EXPECT_EQ(fake.request_count(), 0u);
            continue;
        }
        ASSERT_TRUE(s) << s.error().message();
        const auto body = nlohmann::json::parse(fake.requests().back().body);
        EXPECT_EQ(body["device_name"], *n.sent);
        EXPECT_EQ(fake.requests().back().body.find("device_id"), 2u);  // first key
    }
    auto db = state->db.lock();
    EXPECT_TRUE(account::stored_device_id(*db).has_value());
    EXPECT_EQ(license::offered_device_name(*db), eighty);
}

TEST_F(SignIn, PollAnswers) {
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;  // none: the fake's own flow
        const char* state;                   // or the error code
        const char* message = nullptr;
    };
    const std::string issued(43, 't');
    const std::vector<Case> cases = {
        {"428", ScriptedReply{.status = 428, .body = "{}"}, "authorization_pending"},
        {"another state", ScriptedReply{.body = R"({"state":"slow_down"})"},
         "authorization_pending"},
        {"a 31-byte token",
         ScriptedReply{.body = R"({"state":"authorized","access_token":")" + std::string(31, 't') +
                               "\"}"},
         "remote.operation_failed", "account service omitted the access token"},
        {"not a token reply", ScriptedReply{.body = "[]"}, "remote.operation_failed",
         "invalid sign-in token response"},
        {"400", ScriptedReply{.status = 400, .body = "{}"}, "account.sign_in_ended",
         "Sign-in expired. Start sign-in again."},
        {"410", ScriptedReply{.status = 410, .body = "{}"}, "account.sign_in_ended"},
        {"409 erasure",
         ScriptedReply{.status = 409, .body = R"({"error":{"code":"account_erasure_pending"}})"},
         "account.erasure_pending",
         "This account is being deleted at your request. Restore it at "
         "account.kelvantrim.app/account "
         "to sign in again."},
        {"another error",
         ScriptedReply{.status = 503,
                       .body = R"({"error":{"code":"x","message":"down for a bit"}})"},
         "remote.operation_failed", "down for a bit"},
        {"authorized",
         ScriptedReply{.body = R"({"state":"authorized","access_token":")" + issued + "\"}"},
         "authorized"},
    };
    const std::string id = start();
    for (const auto& c : cases) {
        fake.clear_requests();
        if (c.reply) fake.script("POST", "/v1/auth/device/token", *c.reply);
        auto p = poll(id);
        if (p) {
            EXPECT_EQ(p->state, c.state) << c.name;
        } else {
            EXPECT_EQ(p.error().code(), c.state) << c.name;
            if (c.message) {
                EXPECT_EQ(p.error().message(), c.message) << c.name;
            }
        }
    }
    EXPECT_EQ(token(), issued);
    // The completed challenge is gone; an id never issued ends the same way.
    EXPECT_EQ(poll(id).error().code(), "account.sign_in_ended");
    EXPECT_EQ(poll("00000000-0000-4000-8000-000000000000").error().code(), "account.sign_in_ended");

    // The purge runs at the second of expires_at, for every challenge.
    fake.set_device_flow_times(30, 1);
    const std::string a = start(), b = start();
    clock.advance(30s);
    EXPECT_EQ(poll(a).error().code(), "account.sign_in_ended");
    EXPECT_TRUE(account::CHALLENGES().table.empty());
    (void)b;

    // An audit row for every poll that is not pending.
    const auto rows = audit_rows(*state);
    std::int64_t sign_ins = 0;
    for (const auto& r : rows)
        sign_ins += r.action == "license.sign_in" ? r.count : 0;
    // The seven answers of the table that are not pending, the two unknown ids and the purge.
    EXPECT_EQ(sign_ins, 10);
}

TEST_F(SignIn, ARefusedKeyringWriteIsRetriedWithoutAskingTheServiceAgain) {
    const std::string id = start();
    fake.approve(fake.user_codes().back(), kUser);
    keyring->refuse_writes("the keyring is locked");
    auto refused = poll(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "remote.operation_failed");
    const std::size_t token_polls = requests_to("/v1/auth/device/token");
    keyring->refuse_writes(std::nullopt);
    auto done = poll(id);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->state, "authorized");
    EXPECT_EQ(requests_to("/v1/auth/device/token"), token_polls);
    EXPECT_EQ(token(), fake.issued_tokens().back());
    // The token never reaches the log.
    EXPECT_EQ(log.text().find(fake.issued_tokens().back()), std::string::npos);
}

TEST_F(SignIn, SignedInFetchesTheDocumentAndSignOutCleansUp) {
    signed_in();
    EXPECT_EQ(account::SESSION.load(), account::AccountSession::SignedIn);
    EXPECT_EQ(tray_refreshes, 1);
    ASSERT_TRUE(has_document());
    const auto doc = fake.requests().back();
    EXPECT_EQ(doc.path, "/v1/account/document");
    EXPECT_EQ(doc.header("authorization"), "Bearer " + fake.issued_tokens().back());

    // Signed in: the logout carries the bearer; token and document go.
    ASSERT_TRUE(license::sign_out(*state));
    EXPECT_EQ(fake.logouts(), std::vector<std::string>{fake.issued_tokens().back()});
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_FALSE(has_document());
    EXPECT_EQ(account::SESSION.load(), account::AccountSession::SignedOut);
    EXPECT_EQ(tray_refreshes, 2);

    // Signed out: no request, still success.
    fake.clear_requests();
    ASSERT_TRUE(license::sign_out(*state));
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(tray_refreshes, 2);  // no change, no refresh

    // The service unreachable: success once the logout failed; the token is gone here.
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, std::string(40, 'x')));
    account::testing::set_built_in("https://127.0.0.1:" + std::to_string(free_port()),
                                   fake.key().public_pem());
    ASSERT_TRUE(license::sign_out(*state));
    EXPECT_EQ(token(), std::nullopt);
    account::testing::set_built_in(fake.origin(), fake.key().public_pem());

    // A keyring that refuses the delete stops sign-out there.
    ASSERT_TRUE(vault::platform::set_secret(account::kTokenReference, std::string(40, 'y')));
    {
        auto db = state->db.lock();
        ASSERT_TRUE(database::commercial_value_set(*db, account::kDocumentKey, "kept"));
    }
    keyring->fail_with("the Secret Service is locked");
    auto refused = license::sign_out(*state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "remote.operation_failed");
    keyring->fail_with(std::nullopt);
    EXPECT_TRUE(has_document());
    const auto rows = audit_rows(*state);
    std::vector<std::string> outs;
    for (const auto& r : rows)
        if (r.action == "license.sign_out") outs.push_back(r.outcome);
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back(), "failed");
}

TEST_F(SignIn, EndedSessionEmitsTheEventAndKeepsTheDocument) {
    signed_in();
    std::vector<std::string> events;
    dispatch::page_events::ScopedSink sink(
        [&](std::string_view name, std::string payload, std::optional<std::string_view>) -> Status {
            events.push_back(std::string(name) + " " + payload);
            return {};
        });
    keyring->fail_with("the Secret Service is locked");
    auto e = license::session_ended(state->db);
    keyring->fail_with(std::nullopt);
    EXPECT_EQ(e.code(), "account.session_ended");
    EXPECT_EQ(e.message(), "Your Kelvantrim session has ended. Sign in again to continue.");
    EXPECT_EQ(events, std::vector<std::string>{"account-session-ended null"});
    EXPECT_EQ(log.count("the ended session's token could not be removed: "), 1u);
    EXPECT_TRUE(has_document());
    const auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(),
              (AuditRow{"license.sign_out", "ok", "session ended by the account service"}));
}

TEST_F(SignIn, TheDocumentRefreshRunsOnItsClockAndEndsARevokedSession) {
    license::testing::set_clock(&clock);
    signed_in();
    const auto documents = [&] { return requests_to("/v1/account/document"); };
    license::start(state);
    // The first run follows the start at once.
    ASSERT_TRUE(eventually([&] { return license::testing::refreshes() >= 1; }));
    EXPECT_EQ(documents(), 2u);
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(15min);
    ASSERT_TRUE(eventually([&] { return license::testing::refreshes() >= 2; }));
    EXPECT_EQ(documents(), 3u);
    // Asked at once (as after a failed fetch at sign-in), without the clock moving.
    ASSERT_TRUE(clock.await_waiters(1));
    license::refresh_now();
    ASSERT_TRUE(eventually([&] { return license::testing::refreshes() >= 3; }));
    EXPECT_EQ(documents(), 4u);
    // A revoked token ends the session.
    ASSERT_TRUE(clock.await_waiters(1));
    fake.revoke_all();
    license::refresh_now();
    ASSERT_TRUE(eventually([&] { return license::testing::refreshes() >= 4; }));
    EXPECT_EQ(token(), std::nullopt);
    EXPECT_EQ(account::SESSION.load(), account::AccountSession::SignedOut);
    EXPECT_EQ(log.count("could not refresh the account document"), 0u);
}

TEST_F(SignIn, StatusSaysWhetherThereIsAServiceToSignInTo) {
    // Known before any sign-in is tried, so that the screen can say so up front.
    auto s = commands::sync::compute_status(*state, worker.get(), false);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->service_configured);
    EXPECT_EQ(records::to_value(*s).value("service_configured", false), true);
    for (const auto& [origin, key] :
         {std::pair<std::string, std::string>{fake.origin(), ""}, {"", fake.key().public_pem()}}) {
        account::testing::set_built_in(origin, key);
        s = commands::sync::compute_status(*state, worker.get(), false);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_FALSE(s->service_configured) << "origin '" << origin << "'";
        EXPECT_EQ(s->phase, "unavailable");
    }
    account::testing::set_built_in(fake.origin(), fake.key().public_pem());
}

TEST_F(SignIn, StatusPhases) {
    using commands::sync::compute_status;
    // Local tables filled whatever the session.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(
            "INSERT INTO servers (id, name, host, username, private_key_path, created_at, "
            "updated_at) VALUES ('s1', 'web', 'h', 'u', '" +
            (dir / "run" / "kelvantrim" / "keys" / "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b" / "id")
                .string() +
            "', 'x', 'x'), ('s2', 'db', 'h', 'u', '/home/u/.ssh/id', 'x', 'x');"
            "INSERT INTO sync_items (item_id, local_table, local_id, dirty, updated_at) VALUES "
            "('i1', 'servers', 's1', 1, 'x');"
            "INSERT INTO sync_failures (item_id, reason, seen_at) VALUES ('i1', 'bad', 'x')"));
    }
    auto local = [](const commands::sync::SyncStatus& s) {
        return s.pending == 1 && s.failures.size() == 1 && s.synced_key_users == 1;
    };
    auto s = compute_status(*state, worker.get(), false);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->phase, "unavailable");
    EXPECT_TRUE(local(*s));

    signed_in();
    fake.clear_requests();
    // No account key on the service: off, and the answer is remembered for 300 s.
    s = compute_status(*state, worker.get(), false);
    EXPECT_EQ(s->phase, "off");
    EXPECT_EQ(requests_to("/v1/sync/account-key"), 1u);
    fake.set_account_key(
        nlohmann::json{{"account_key",
                        {{"public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                         {"wrapped_by_passphrase", "AA=="},
                         {"argon2_params",
                          {{"algorithm", "argon2id"},
                           {"version", 19},
                           {"memory_kib", 262144},
                           {"iterations", 3},
                           {"parallelism", 1},
                           {"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}}},
                         {"wrapped_by_recovery", "AA=="},
                         {"key_version", 1}}}});
    s = compute_status(*state, worker.get(), false);
    EXPECT_EQ(s->phase, "off");
    EXPECT_EQ(requests_to("/v1/sync/account-key"), 1u);
    s = compute_status(*state, worker.get(), true);
    EXPECT_EQ(requests_to("/v1/sync/account-key"), 2u);
    EXPECT_EQ(s->phase, "needs_unlock") << (s ? "" : s.error().message());
    EXPECT_TRUE(s->prompt_unlock);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec("UPDATE sync_state SET opted_out = 1"));
    }
    s = compute_status(*state, worker.get(), false);
    EXPECT_EQ(s->phase, "needs_unlock");
    EXPECT_FALSE(s->prompt_unlock);

    // Enabled and bound: on, with no request. (Binding to a new vault started the tables over.)
    {
        auto db = state->db.lock();
        ASSERT_TRUE(sync_store::bind(*db, {kUser, "v", 1, "k", {1}}));
        ASSERT_TRUE(db->exec(
            "INSERT INTO sync_items (item_id, local_table, local_id, dirty, updated_at) VALUES "
            "('i1', 'servers', 's1', 1, 'x');"
            "INSERT INTO sync_failures (item_id, reason, seen_at) VALUES ('i1', 'bad', 'x')"));
    }
    fake.clear_requests();
    s = compute_status(*state, worker.get(), true);
    EXPECT_EQ(s->phase, "on");
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_TRUE(local(*s));

    // The service ended the session: the document stays, the device is signed out.
    (void)license::session_ended(state->db);
    ASSERT_TRUE(has_document());
    s = compute_status(*state, worker.get(), false);
    EXPECT_EQ(s->phase, "unavailable");
    EXPECT_TRUE(local(*s));
}

// The app-lock reset's wipe: the keys folder is found first, then sync is turned off on this
// device, the account key and the key files go, and the worker is nudged; a keyring that
// refuses makes the step fail with its reason.
TEST_F(SignIn, TheAppLockResetTurnsSyncOffOnThisDevice) {
    namespace lock = commands::app_lock::reactions;
    lock::clear();
    license::register_sync_reactions(worker);
    license::start(state);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(sync_store::bind(*db, {kUser, "v", 1, "k", {1}}));
    }
    ASSERT_TRUE(vault::platform::set_secret("sync::account-key", std::string(44, 'A')));
    const auto keys = sync_worker::keys_dir();
    auto run_wipe = [&]() -> Status {
        const auto steps = lock::wipe_steps();
        for (const auto& step : steps)
            if (step.outside) {
                auto found = step.outside();
                if (!found) return std::unexpected(found.error());
            }
        for (const auto& step : steps)
            if (step.after) {
                if (auto done = step.after(); !done) return done;
            }
        return {};
    };
    ASSERT_TRUE(sync_keys::write_key_file(keys, "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b", "id", "x",
                                          std::nullopt));
    worker->remember_remote_key(true);
    ASSERT_TRUE(run_wipe());
    {
        auto db = state->db.lock();
        auto s = sync_store::state(*db);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->enabled);
        EXPECT_FALSE(s->opted_out);
    }
    EXPECT_TRUE(std::filesystem::is_empty(keys));
    EXPECT_EQ(vault::platform::get_secret("sync::account-key").value(), std::nullopt);
    EXPECT_EQ(worker->cached_remote_key(), std::nullopt);
    {
        std::lock_guard guard(worker->schedule_mutex);
        EXPECT_TRUE(worker->schedule.nudge_at.has_value());
    }
    keyring->fail_with("the Secret Service is locked");
    auto refused = run_wipe();
    keyring->fail_with(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("could not turn sync off on this device: The OS "
                                              "keyring could not be used: ",
                                              0),
              0u)
        << refused.error().message();
    lock::clear();
}

// The sync install's reactions to the account session: a change of the session nudges the
// worker (a publication that changes nothing does not), and the end of a session, by sign-out or
// by the service, forgets what the service said about the account key.
TEST_F(SignIn, TheSessionsChangesReachTheSyncWorker) {
    license::register_sync_reactions(worker);
    const auto nudged = [&] {
        std::lock_guard guard(worker->schedule_mutex);
        return worker->schedule.nudge_at.has_value();
    };
    signed_in();
    EXPECT_TRUE(nudged());
    worker->begin_pass();
    EXPECT_FALSE(license::publish());
    EXPECT_FALSE(nudged());
    for (const auto& end :
         std::vector<std::function<void()>>{[&] { ASSERT_TRUE(license::sign_out(*state)); },
                                            [&] { (void)license::session_ended(state->db); }}) {
        signed_in();
        worker->begin_pass();
        worker->remember_remote_key(true);
        end();
        EXPECT_EQ(worker->cached_remote_key(), std::nullopt);
        EXPECT_TRUE(nudged());
    }
    commands::app_lock::reactions::clear();
}

TEST_F(SignIn, StatusIsOffWithTheServiceUnreachable) {
    signed_in();
    account::testing::set_built_in("https://127.0.0.1:" + std::to_string(free_port()),
                                   fake.key().public_pem());
    auto s = commands::sync::compute_status(*state, worker.get(), false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phase, "off");
    EXPECT_FALSE(s->prompt_unlock);
}

}  // namespace
}  // namespace klv::test
