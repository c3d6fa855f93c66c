// The shared copy of an incident over a team vault kept in memory: when it is written, what it
// holds (servers as references, events within the budget), and the incidents other members
// shared; and the default, which holds no vault.

#include "operations/incidents/shared.hpp"

#include <map>

#include <fmt/format.h>

#include "models/record.hpp"
#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using incidents::Incident;
using incidents::SharedVault;
using team_items::IncidentData;

class MemoryVaults final : public incidents::SharedVaults {
  public:
    std::vector<SharedVault> vaults;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> links;
    std::map<std::string, std::vector<std::pair<std::string, IncidentData>>> items;  // by vault
    std::map<std::string, std::string> bodies;  // item id -> body
    int writes = 0;

    Result<std::vector<SharedVault>> shared_vaults(sqlite::Connection&) override { return vaults; }
    Result<std::optional<SharedVault>> shared_vault_of(sqlite::Connection&,
                                                       std::string_view org) override {
        for (const auto& v : vaults)
            if (v.org_id == org) return std::optional<SharedVault>(v);
        return std::optional<SharedVault>();
    }
    Result<std::vector<std::pair<std::string, std::string>>> links_of(
        sqlite::Connection&, std::string_view server) override {
        const auto it = links.find(std::string(server));
        return it == links.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
    }
    Result<std::vector<std::pair<std::string, IncidentData>>> incident_items(
        sqlite::Connection&, const SharedVault& v) override {
        return items[v.vault_id];
    }
    Result<bool> write_if_changed(sqlite::Connection&, const SharedVault&, std::string_view id,
                                  const IncidentData& data) override {
        std::string body = records::write(data);
        auto& kept = bodies[std::string(id)];
        if (kept == body) return false;
        kept = std::move(body);
        ++writes;
        return true;
    }
};

class SharedIncidents : public AlertStore {
  protected:
    void SetUp() override {
        AlertStore::SetUp();
        vaults_ = std::make_shared<MemoryVaults>();
        vaults_->vaults = {{"v1", "org1"}, {"v2", "org2"}};
        vaults_->links["alpha"] = {{"org0", "inv:zero"}, {"org1", "inv:alpha"}, {"org1", "inv:b"}};
        vaults_->links["beta"] = {{"org2", "inv:beta2"}};
        incidents::set_shared_vaults(vaults_);
        incident_ = make("inc", "open", "2025-06-04T10:00:00.000Z");
        incident_.server_ids = {"alpha", "beta", "removed"};
        incident_.shared_org_id = "org1";
        incident_.shared_item_id = "item-1";
        ASSERT_TRUE(incidents::save(db, incident_));
    }
    void TearDown() override { incidents::set_shared_vaults(nullptr); }

    static Incident make(std::string id, std::string status, std::string updated) {
        Incident i;
        i.id = std::move(id);
        i.title = "t";
        i.status = std::move(status);
        i.severity = "low";
        i.owner = "Ana";
        i.owner_user_id = "6f1c2b1e-0a7e-4c55-9d55-2f3b8d3f4a10";
        i.server_ids = {"alpha"};
        i.source = "manual";
        i.started_at = i.created_at = "2025-06-04T09:00:00.000Z";
        i.updated_at = std::move(updated);
        return i;
    }
    void event(const std::string& id, const std::string& kind, const std::string& at,
               const char* server, std::size_t summary_bytes = 1) {
        exec(
            fmt::format("INSERT INTO incident_events (incident_id, id, kind, at, server_id, "
                        "summary) VALUES ('inc', '{}', '{}', '{}', {}, '{}')",
                        id, kind, at, server ? fmt::format("'{}'", server) : "NULL",
                        std::string(summary_bytes, 's')));
    }
    std::string written(const Incident& i) {
        auto r = incidents::republish(db, i);
        return r ? (*r ? "true" : "false") : r.error().display();
    }
    IncidentData published() {
        auto written = incidents::republish(db, incident_);
        EXPECT_TRUE(written) << (written ? "" : written.error().display());
        auto data = records::read<IncidentData>(vaults_->bodies["item-1"]);
        EXPECT_TRUE(data);
        return data.value_or(IncidentData{});
    }

    std::shared_ptr<MemoryVaults> vaults_;
    Incident incident_;
};

TEST_F(SharedIncidents, ACopyIsWrittenOnlyForASharedIncidentAndOnlyWhenItChanged) {
    Incident unshared = incident_;
    unshared.shared_item_id.reset();
    EXPECT_EQ(written(unshared), "false");
    unshared = incident_;
    unshared.shared_org_id.reset();
    EXPECT_EQ(written(unshared), "false");

    Incident elsewhere = incident_;
    elsewhere.shared_org_id = "org9";
    const auto refused = incidents::republish(db, elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), incidents::kNoSharedVault);
    EXPECT_EQ(vaults_->writes, 0);

    EXPECT_EQ(written(incident_), "true");
    EXPECT_EQ(written(incident_), "false");
    EXPECT_EQ(vaults_->writes, 1);
    const auto data = records::read<IncidentData>(vaults_->bodies["item-1"]);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->events.empty());
    EXPECT_EQ(data->omitted_events, 0u);
    EXPECT_EQ(data->owner, "Ana");
    EXPECT_EQ(vaults_->bodies["item-1"].find("owner_user_id"), std::string::npos);
    EXPECT_EQ(vaults_->bodies["item-1"].find("\"inc\""), std::string::npos);
}

TEST_F(SharedIncidents, ServersTravelAsTheirOrganisationsReferencesAndNeverAsLocalIds) {
    event("a", "alert", "2025-06-04T10:00:00.000Z", "alpha");
    event("b", "alert", "2025-06-04T10:01:00.000Z", "beta");
    event("n", "note", "2025-06-04T10:02:00.000Z", nullptr);
    const auto data = published();
    EXPECT_EQ(data.servers,
              (std::vector<team_items::IncidentServer>{
                  {"alpha", "inv:alpha"}, {"beta", std::nullopt}, {"", std::nullopt}}));
    ASSERT_EQ(data.events.size(), 3u);
    EXPECT_EQ(data.events[0].server_id, "inv:alpha");
    EXPECT_EQ(data.events[1].server_id, std::nullopt);
    EXPECT_EQ(data.events[2].server_id, std::nullopt);
    EXPECT_EQ(vaults_->bodies["item-1"].find("\"server_id\":\"beta\""), std::string::npos);
}

TEST_F(SharedIncidents, TheBudgetKeepsWhatWasWrittenForTheIncidentFirstYetTheCopyIsInTimeOrder) {
    // Each large event takes more than half the budget, so only one of them fits; one that does
    // not fit at all is passed over and smaller ones after it still fit.
    const std::size_t half = incidents::kSharedEventBudget / 2 + 100;
    event("huge", "note", "2025-06-04T09:00:00.000Z", nullptr, incidents::kSharedEventBudget);
    event("old-alert", "alert", "2025-06-04T09:10:00.000Z", "alpha", half);
    event("note", "note", "2025-06-04T11:00:00.000Z", nullptr, half);
    event("small", "alert", "2025-06-04T09:05:00.000Z", "alpha");
    const auto data = published();
    std::vector<std::string> ids;
    for (const auto& e : data.events)
        ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"small", "note"}));
    EXPECT_EQ(data.omitted_events, 2u);
}

TEST_F(SharedIncidents, OthersIncidentsAreListedUnresolvedFirstAndOwnCopiesNever) {
    IncidentData open, resolved, own;
    open.title = "open";
    open.status = "open";
    open.updated_at = "2025-06-04T09:00:00.000Z";
    resolved.title = "resolved";
    resolved.status = "resolved";
    resolved.updated_at = "2025-06-04T12:00:00.000Z";
    resolved.omitted_events = 7;
    own.title = "own";
    own.status = "open";
    vaults_->items["v1"] = {{"r", resolved}, {"item-1", own}};
    vaults_->items["v2"] = {{"o", open}};
    const auto listed = incidents::shared_items(db);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].item_id, "o");
    EXPECT_EQ((*listed)[0].org_id, "org2");
    EXPECT_EQ((*listed)[1].item_id, "r");
    EXPECT_EQ((*listed)[1].omitted_events, 7u);
}

TEST_F(SharedIncidents, RecordingTheShareLeavesTheUpdateTimeAlone) {
    const auto cleared = incidents::set_shared(db, "inc", std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->shared_org_id, std::nullopt);
    EXPECT_EQ(cleared->shared_item_id, std::nullopt);
    const auto set = incidents::set_shared(db, "inc", std::pair{"org2", "item-9"});
    ASSERT_TRUE(set);
    EXPECT_EQ(*incidents::get(db, "inc"), *set);
    EXPECT_EQ(set->shared_item_id, "item-9");
    EXPECT_EQ(set->updated_at, incident_.updated_at);
    EXPECT_EQ(incidents::set_shared(db, "nope", std::nullopt).error().message(),
              "no such incident");
}

TEST_F(SharedIncidents, WithoutATeamStoreNothingIsSharedAndNothingIsWritten) {
    incidents::set_shared_vaults(nullptr);
    const auto listed = incidents::shared_items(db);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    const auto refused = incidents::republish(db, incident_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), incidents::kNoSharedVault);
}

}  // namespace
}  // namespace klv::test
