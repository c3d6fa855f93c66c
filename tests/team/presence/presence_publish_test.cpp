// The presence pass against the fake account service's presence route: which tabs go to which
// organisation, what the signed answers leave in the cache and when the pass says the members'
// presence changed; and the shared servers read in one pass, held equal to the lookup of each
// server on its own.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "account/document.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "base/time.hpp"
#include "support/fake_account_presence.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"
#include "sync/client/sync_client.hpp"
#include "team/items/kinds/records.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/presence/publish.hpp"
#include "team/presence/servers.hpp"
#include "team/presence/state.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/notes.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using presence::OpenSession;
using presence::OpenSince;
using Clock = std::chrono::system_clock;

constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kW = "7a7a7a7a-1111-4222-8333-444444444444";
constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kBeta = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";
constexpr const char* kRefA = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kRefB = "2c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kRefBeta = "3c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

void add_vault(sqlite::Connection& c, const std::string& id, const std::string& org,
               const std::string& purpose, std::optional<std::string> subject) {
    team_store::TeamVault v;
    v.vault_id = id;
    v.org_id = org;
    v.purpose = purpose;
    v.subject_user_id = std::move(subject);
    v.role = "writer";
    v.key_epoch = 1;
    ASSERT_TRUE(team_store::upsert_vault(c, v));
}

void add_server(sqlite::Connection& c, const std::string& id, const char* grant = nullptr,
                const char* org = nullptr) {
    auto st = c.prepare(
        "INSERT INTO servers (id, name, host, username, created_at, updated_at, org_grant_id, "
        "org_id) VALUES (?1, ?1, 'h', 'u', 't', 't', ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, id));
    ASSERT_TRUE(grant ? st->bind(2, grant) : st->bind(2, std::nullopt));
    ASSERT_TRUE(org ? st->bind(3, org) : st->bind(3, std::nullopt));
    ASSERT_TRUE(st->step());
}

void add_grant(sqlite::Connection& c, const std::string& vault, const std::string& item,
               const std::string& grant, const std::string& ref) {
    auto body = team_items::TeamItem::live(team_items::AccessGrantData{grant, ref}).to_json();
    ASSERT_TRUE(body);
    ASSERT_TRUE(team_store::store_remote(c, {vault, item, "access_grant", 1, 1, 1, false, *body}));
}

std::string at(Clock::time_point t) {
    return presence::utc_seconds(t);
}

class Publish : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = open_app_state(dir_);
        ASSERT_TRUE(state_);
        fake_.add_account({kUser, "u@example.test", {{"tok-u", "dev-u"}}});
        fake_.add_account({kW, "w@example.test", {{"tok-w", "dev-w"}}});
        auto db = state_->db.lock();
        add_vault(*db, "v-acme-inv", kAcme, "inventory", std::nullopt);
        add_vault(*db, "v-acme-acc", kAcme, "access", kUser);
        add_vault(*db, "v-beta-inv", kBeta, "inventory", std::nullopt);
        // s-a is linked to Acme's web; s-g came with a grant on the same server; s-b is Acme's
        // db, s-c Beta's; s-plain is nobody's; s-m00..s-m19 are more of Acme's.
        for (const char* id : {"s-a", "s-b", "s-c", "s-plain"})
            add_server(*db, id);
        add_server(*db, "s-g", "g1", kAcme);
        add_grant(*db, "v-acme-acc", "gi-1", "g1", kRefA);
        ASSERT_TRUE(team_store::link_inventory(*db, kAcme, kRefA, "s-a"));
        ASSERT_TRUE(team_store::link_inventory(*db, kAcme, kRefB, "s-b"));
        ASSERT_TRUE(team_store::link_inventory(*db, kBeta, kRefBeta, "s-c"));
        for (int i = 0; i < 20; ++i) {
            const auto id = fmt::format("s-m{:02}", i);
            add_server(*db, id);
            ASSERT_TRUE(team_store::link_inventory(
                *db, kAcme, fmt::format("4c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e{:02}", i), id));
        }
        clear_cache();
    }
    void TearDown() override { clear_cache(); }
    static void clear_cache() {
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        cache.open_sessions.clear();
        cache.snapshots.clear();
    }
    static void open(std::map<std::string, OpenSince> windows) {
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        cache.open_sessions = std::move(windows);
    }
    static std::map<std::string, std::vector<presence::PresenceEntry>> cached() {
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        std::map<std::string, std::vector<presence::PresenceEntry>> out;
        for (const auto& [org, snap] : cache.snapshots)
            out[org] = snap.entries;
        return out;
    }
    // The signature is checked for real, with the fake's key, for this device.
    presence::Verifier verifier() const {
        return [this](std::string_view envelope) -> Result<presence::Verified> {
            auto payload = account::verified_payload(envelope, fake_.key().public_key, "KVN-PRES");
            if (!payload) return std::unexpected(payload.error());
            return presence::Verified{std::move(*payload), "dev-u"};
        };
    }
    bool pass(bool share, Clock::time_point now) {
        auto client = SyncClient::make(fake_.origin(), "tok-u");
        EXPECT_TRUE(client);
        return presence::publish(*client, state_->db, kUser, share, now, verifier());
    }
    static json last(const std::vector<json>& uploads) {
        return uploads.empty() ? json() : uploads.back()["sessions"];
    }

    TempDir dir_;
    std::shared_ptr<AppState> state_;
    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    FakePresence presence_{fake_};
};

TEST_F(Publish, EachOrganisationGetsItsOwnServersTabsOnce) {
    const auto now = Clock::now();
    const auto t0 = now - std::chrono::seconds(600), t1 = now - std::chrono::seconds(60);
    auto obj = [](const char* kind, const std::string& ref, Clock::time_point since) {
        return json{{"kind", kind}, {"server_ref", ref}, {"started_at", at(since)}};
    };
    OpenSince forty;
    json first32 = json::array();
    for (int i = 0; i < 20; ++i)
        for (const char* kind : {"files", "terminal"}) {
            forty[{fmt::format("s-m{:02}", i), kind}] = t1;
            if (first32.size() < 32)
                first32.push_back(
                    obj(kind, fmt::format("4c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e{:02}", i), t1));
        }
    struct Case {
        const char* what;
        std::map<std::string, OpenSince> windows;
        bool share;
        json acme, beta;
    };
    const Case cases[] = {
        {"sharing off: every organisation still gets a body",
         {{"main", {{{"s-a", "terminal"}, t1}, {{"s-c", "files"}, t1}}}},
         false,
         json::array(),
         json::array()},
        {"a tab on nobody's server goes nowhere",
         {{"main", {{{"s-plain", "terminal"}, t1}}}},
         true,
         json::array(),
         json::array()},
        {"each organisation its own",
         {{"main", {{{"s-b", "files"}, t1}, {{"s-c", "terminal"}, t0}}}},
         true,
         json::array({obj("files", kRefB, t1)}),
         json::array({obj("terminal", kRefBeta, t0)})},
        {"two profiles of one server: once, with the time of the profile sorting first",
         {{"main", {{{"s-a", "terminal"}, t1}, {{"s-g", "terminal"}, t0}}}},
         true,
         json::array({obj("terminal", kRefA, t1)}),
         json::array()},
        {"a terminal and a file browser on one server are two",
         {{"main", {{{"s-a", "terminal"}, t1}, {{"s-a", "files"}, t0}}}},
         true,
         json::array({obj("files", kRefA, t0), obj("terminal", kRefA, t1)}),
         json::array()},
        {"forty tabs: the first 32 in server and kind order",
         {{"main", forty}},
         true,
         first32,
         json::array()},
        {"two windows as one, a tab open in both since the earlier time",
         {{"main", {{{"s-a", "terminal"}, t1}}},
          {"w2", {{{"s-a", "terminal"}, t0}, {{"s-b", "files"}, t1}}}},
         true,
         json::array({obj("terminal", kRefA, t0), obj("files", kRefB, t1)}),
         json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.windows);
        pass(c.share, now);
        EXPECT_EQ(last(presence_.uploads(kAcme)), c.acme);
        EXPECT_EQ(last(presence_.uploads(kBeta)), c.beta);
    }
    // The body holds the tabs and nothing else: no device, user or time.
    const auto bodies = presence_.uploads(kAcme);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back().size(), 1u);
    for (const auto& r : fake_.requests())
        if (r.method == "PUT") {
            EXPECT_EQ(r.header("authorization"), "Bearer tok-u");
        }
}

// Only documents that verify, name this device and organisation and still hold count; an
// organisation whose exchange failed drops out, and a change of expiry alone is no change.
TEST_F(Publish, KeepsWhatVerifiedAndSaysWhenThePresenceChanged) {
    auto now = Clock::now();
    std::int64_t fake_now =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    presence_.set_clock([&] { return fake_now; });
    const json w_tab = json::array(
        {{{"kind", "terminal"}, {"server_ref", kRefA}, {"started_at", "2026-01-01T00:00:00Z"}}});
    presence_.put(kAcme, kW, "w@example.test", "dev-w", w_tab);
    presence_.put(kBeta, kW, "w@example.test", "dev-w2",
                  json::array({{{"kind", "files"},
                                {"server_ref", kRefBeta},
                                {"started_at", "2026-01-01T00:00:01Z"}}}));
    open({{"main", {{{"s-a", "terminal"}, now}}}});

    // Sharing off: nothing of this device goes up, the others' presence still comes down.
    EXPECT_TRUE(pass(false, now)) << "the first accepted entries are a change";
    auto first = cached();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[kAcme].size(), 1u);
    EXPECT_EQ(first[kAcme][0], (presence::PresenceEntry{kW, "w@example.test", kRefA, "terminal",
                                                        "2026-01-01T00:00:00Z",
                                                        at(now + std::chrono::seconds(120))}));
    ASSERT_EQ(first[kBeta].size(), 1u);

    struct Step {
        const char* what;
        std::function<void()> before;
        bool changed;
        std::set<std::string> orgs;
    };
    const Step steps[] = {
        {"ten seconds on: only the documents' expiry moved",
         [&] { fake_now += 10; },
         false,
         {kAcme, kBeta}},
        {"Beta's service fails: Beta drops out",
         [&] { presence_.reply(kBeta, FakePresence::Reply::Failed); },
         true,
         {kAcme}},
        {"Acme's document names another device",
         [&] { presence_.reply(kAcme, FakePresence::Reply::OtherDevice); },
         true,
         {}},
        {"an unsigned one changes nothing more",
         [&] { presence_.reply(kAcme, FakePresence::Reply::Unsigned); },
         false,
         {}},
        {"both good again",
         [&] {
             presence_.reply(kAcme, FakePresence::Reply::Signed);
             presence_.reply(kBeta, FakePresence::Reply::Signed);
         },
         true,
         {kAcme, kBeta}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        now = Clock::time_point(std::chrono::seconds(fake_now));
        EXPECT_EQ(pass(false, now), s.changed);
        std::set<std::string> orgs;
        for (const auto& [org, entries] : cached())
            orgs.insert(org);
        EXPECT_EQ(orgs, s.orgs);
    }

    // A document whose time has passed on this device's clock is refused too.
    const auto later = Clock::time_point(std::chrono::seconds(fake_now + 90));
    EXPECT_TRUE(pass(false, later));
    EXPECT_TRUE(cached().empty());
}

TEST_F(Publish, NoSharedServerSendsNothingAndLeavesTheCacheEmpty) {
    TempDir other;
    auto empty = open_app_state(other);
    ASSERT_TRUE(empty);
    {
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        cache.snapshots[kAcme] = presence::Snapshot{{}, Clock::now() + std::chrono::seconds(60)};
    }
    open({{"main", {{{"s-a", "terminal"}, Clock::now()}}}});
    auto client = SyncClient::make(fake_.origin(), "tok-u");
    ASSERT_TRUE(client);
    EXPECT_TRUE(presence::publish(*client, empty->db, kUser, true, Clock::now(), verifier()));
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_TRUE(cached().empty());
}

// The one-pass reading against each server looked up alone, on a store of 500 servers spread
// over grants (some not arrived, some of no organisation), links of one or two organisations and
// organisations without an inventory vault here.
TEST(TeamServers, OnePassEqualsEachServersOwnLookup) {
    TempDir dir;
    auto state = open_app_state(dir);
    ASSERT_TRUE(state);
    auto db = state->db.lock();
    std::vector<std::string> orgs;
    for (int o = 0; o < 5; ++o) {
        orgs.push_back(fmt::format("{:08x}-1111-4222-8333-444444444444", o));
        if (o != 3)
            add_vault(*db, fmt::format("inv-{}", o), orgs.back(), "inventory", std::nullopt);
        if (o != 4) add_vault(*db, fmt::format("acc-{}", o), orgs.back(), "access", kUser);
    }
    add_vault(*db, "acc-other", orgs[0], "access", std::string("someone-else"));
    std::mt19937 rng(79);
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int i = 0; i < 500; ++i) {
        const auto id = fmt::format("srv-{:03}", (i * 37) % 500);
        const int org = static_cast<int>(rng() % orgs.size());
        const auto ref = fmt::format("{:08x}-2222-4333-8444-555555555555", i);
        switch (rng() % 5) {
            case 0: {  // granted; the grant sometimes not arrived yet, sometimes twice
                const auto grant = fmt::format("g-{}", i);
                add_server(*db, id, grant.c_str(), orgs[org].c_str());
                if (rng() % 4 != 0)
                    add_grant(*db, fmt::format("acc-{}", org), fmt::format("gi-{}", i), grant, ref);
                if (rng() % 8 == 0)
                    add_grant(*db, fmt::format("acc-{}", org), fmt::format("gj-{}", i), grant,
                              ref + "x");
                break;
            }
            case 1:  // granted by no organisation known
                add_server(*db, id, "g-none", nullptr);
                break;
            case 2:  // linked from two organisations
                add_server(*db, id);
                ASSERT_TRUE(team_store::link_inventory(*db, orgs[org], ref, id));
                ASSERT_TRUE(
                    team_store::link_inventory(*db, orgs[(org + 3) % orgs.size()], ref + "y", id));
                break;
            case 3:
                add_server(*db, id);
                ASSERT_TRUE(team_store::link_inventory(*db, orgs[org], ref, id));
                break;
            default:
                add_server(*db, id);
        }
    }
    ASSERT_TRUE(db->exec("COMMIT"));

    std::vector<presence::TeamServer> each;
    for (int i = 0; i < 500; ++i) {
        const auto id = fmt::format("srv-{:03}", i);
        auto where = team_notes::spot(*db, id, kUser);
        ASSERT_TRUE(where) << where.error().display();
        if (*where) each.push_back({id, (*where)->org_id, (*where)->server_ref});
    }
    auto one_pass = presence::team_servers(*db, kUser);
    ASSERT_TRUE(one_pass) << one_pass.error().display();
    EXPECT_GT(each.size(), 150u);
    EXPECT_EQ(*one_pass, each);
}

}  // namespace
}  // namespace klv::test
