// Runbook approvals against the fake account service on loopback TLS, two devices (requester and
// approver) in one process, each with its own database and the memory keyring swapped between
// their turns; in every round our call and the curl program's run back to back, so that both meet
// the same machine:
// - BM_List: runbook_approvals_list of a list just under 128 KiB (about 150 requests, 40 of them
//   this user's and approved, each verified), beside curl fetching the same list with the same
//   bearer token and trust roots (target: at most 1.5x); the same list on a device without its
//   account key (nothing verified) gives the verification's cost per approved item; heap growth
//   of the call against the reply (target: at most 4x).
// - BM_Request: runbook_approval_request (approvers, seal, create, cache) beside one curl making
//   the same two requests with the same bodies on one connection (target: at most 1.2x).
// - BM_Open: runbook_approval_open on the approver's device of a plan of 800 steps and 50
//   targets, beside curl fetching the same approval (target: at most 1.3x).
// - BM_Business: business_request of the approvers route beside curl of the same route (target:
//   at most 1.1x).
// - BM_Allow: business_api::allow over 100,000 paths of the proxy's routes (reported).
// Rounds: KLV_BENCH_RUNS (default 15). Medians in milliseconds.
//
// One run (release build, 15 cores under a load average of 8):
//   list of 126 KB (40 own approved) 27.5 ms, curl 20.0 ms: 1.37x; verification 0.10 ms per
//     approved item; heap growth 10.2x the reply (over the target: the reply's JSON tree)
//   open of 800 steps and 50 targets 11.1 ms, curl 18.1 ms: 0.61x
//   business_request of the approvers 8.2 ms, curl 16.8 ms: 0.49x
//   request 18.8 ms, curl's two requests 17.2 ms: 1.09x
//   allow: 3.0 us per path
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/app_state.hpp"
#include "base/base64.hpp"
#include "live_heap.hpp"
#include "policy/business/business_api.hpp"
#include "runbooks/approvals/approvals.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace {

using namespace klv;
using nlohmann::json;
namespace approvals = commands::approvals;

constexpr const char* kOrg = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kTeam = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";
constexpr int kOwnApproved = 40;
constexpr std::size_t kListBudget = 124 * 1024;  // under the 128 KiB reply limit

int runs() {
    const char* v = std::getenv("KLV_BENCH_RUNS");
    return v && *v ? std::max(9, std::atoi(v)) : 15;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double timed_ms(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void must(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "runbook approvals bench: %s\n", what.c_str());
    std::abort();
}

struct Device {
    std::string user, token, email;
    vault_crypto::keys::AccountKeyPair pair;
    test::TempDir dir;
    std::shared_ptr<AppState> state;
};

vault_crypto::keys::AccountKeyPair new_pair() {
    auto secret = vault_crypto::random_bytes<32>();
    must(secret.has_value(), "no randomness");
    return vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
}

std::string b64(std::span<const std::uint8_t> bytes) {
    return base64::encode(bytes.data(), bytes.size(), true);
}

// 800 short steps: the sealed plan with its 50 targets stays under the 128 KiB reply limit of
// the approver's fetch.
std::string large_runbook() {
    std::string y = "name: Large\nsteps:\n";
    for (int i = 0; i < 800; ++i)
        y += fmt::format("  - {{name: s{0}, command: 'systemctl status u{0}'}}\n", i);
    return y;
}

struct World {
    vault::platform::ScopedMemoryKeyring keyring;
    test::FakeAccountService fake;
    std::unique_ptr<test::FakeAccountService::Use> use;
    test::TempDir files;
    Device a{
        "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", "tok-a", "ops@example.com", new_pair(), {}, {}};
    Device b{
        "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "tok-b", "ann@example.com", new_pair(), {}, {}};
    std::string ca;
    std::string large_id;  // A's request of the large plan, for the approver to open

    World() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        fake.enable_approvals();
        use = fake.use();
        ca = (files.path() / "ca.pem").string();
        std::ofstream(ca) << fake.ca().ca_pem();
        const json org = {{"id", kOrg},
                          {"name", "Acme"},
                          {"role", "member"},
                          {"team", {{"id", kTeam}, {"name", "Ops"}, {"role", "member"}}},
                          {"policy_version", "v1"},
                          {"policies", {{"execution.runbook_approval", "all"}}}};
        for (Device* d : {&a, &b}) {
            fake.add_account({.user_id = d->user,
                              .email = d->email,
                              .device_of_token = {{d->token, "device of " + d->email}},
                              .extra_claims = {{"organization", org}}});
            fake.set_public_key(d->user, b64(d->pair.public_key));
            auto c = database::open(d->dir.path());
            must(c.has_value(), "cannot open a database");
            d->state = std::make_shared<AppState>(std::move(*c), false);
            d->state->app_lock.status()->locked = false;
            auto db = d->state->db.lock();
            auto device = account::device_id(*db);
            must(device.has_value(), "no device id");
            const json claims = {{"issuer", "kelvantrim-control-plane"},
                                 {"subject", d->user},
                                 {"email", d->email},
                                 {"device_id", *device},
                                 {"issued_at", static_cast<std::int64_t>(std::time(nullptr))},
                                 {"organization", org}};
            must(database::commercial_value_set(
                     *db, account::kDocumentKey,
                     test::mint_envelope(claims.dump(), account::kDocumentType, fake.key()))
                     .has_value(),
                 "cannot store the account document");
            must(sync_store::bind(*db, {d->user, "vault-" + d->user, 1, b64(d->pair.public_key),
                                        std::vector<std::uint8_t>(72, 7)})
                     .has_value(),
                 "cannot bind the account");
            for (int i = 0; i < 50; ++i)
                must(db->exec(fmt::format(
                                  "INSERT INTO servers (id, name, host, username, environment, "
                                  "created_at, updated_at) VALUES ('s{0}', 'web-{0}', "
                                  "'10.0.0.{0}', 'ops', 'staging', 't', 't')",
                                  i))
                         .has_value(),
                     "cannot add a server");
            for (const auto& [id, yaml] :
                 {std::pair<std::string, std::string>{
                      "small",
                      "name: Small\nsteps:\n  - {name: update, command: 'apt-get -y "
                      "upgrade'}\n"},
                  {"large", large_runbook()}}) {
                auto q = db->prepare(
                    "INSERT INTO runbooks (id, name, description, content_yaml, builtin, "
                    "created_at, updated_at) VALUES (?1, ?1, '', ?2, 0, 't', 't')");
                must(q && q->bind(1, id) && q->bind(2, yaml) && q->run(), "cannot save " + id);
            }
        }
        fill_list();
    }

    void turn(Device& d) {
        must(vault::platform::set_secret(account::kTokenReference, d.token).has_value(),
             "cannot set the token");
        const sync_secrets::OsSecrets secrets;
        must(sync_engine::store_account(secrets, d.pair.secret.span()).has_value(),
             "cannot store the account key");
    }

    std::string request(Device& from, Device& to, const std::string& runbook,
                        std::vector<std::string> servers) {
        turn(from);
        approvals::RequestArgs args{runbook, std::move(servers), std::nullopt,
                                    to.user, std::nullopt,       std::nullopt};
        auto sent = approvals::runbook_approval_request(*from.state, args);
        must(sent.has_value(), sent ? "" : sent.error().message());
        return (*sent)["id"].get<std::string>();
    }

    std::size_t list_bytes() {
        turn(a);
        auto listed = approvals::runbook_approvals_list(*a.state);
        must(listed.has_value(), listed ? "" : listed.error().message());
        return json{{"approvals", *listed}}.dump().size();
    }

    // A's 40 approved requests (each decided on B's device), A's request of the large plan,
    // then B's requests to A until the list is just under the reply limit.
    void fill_list() {
        std::vector<std::string> own;
        for (int i = 0; i < kOwnApproved; ++i)
            own.push_back(request(a, b, "small", {"s" + std::to_string(i)}));
        turn(b);
        for (const auto& id : own) {
            auto opened = approvals::runbook_approval_open(*b.state, id);
            must(opened.has_value(), opened ? "" : opened.error().message());
            must(approvals::runbook_approval_decide(*b.state, id, true, opened->plan.hash())
                     .has_value(),
                 "cannot decide");
        }
        std::vector<std::string> all;
        for (int i = 0; i < 50; ++i)
            all.push_back("s" + std::to_string(i));
        large_id = request(a, b, "large", all);
        for (int i = 0; i < 400 && list_bytes() < kListBudget - 1024; ++i)
            request(b, a, "small",
                    {"s" + std::to_string(i % 50), "s" + std::to_string(49 - i % 50)});
    }

    std::vector<std::string> curl(const Device& as, std::vector<std::string> tail) {
        std::vector<std::string> argv{"/usr/bin/curl",
                                      "-sS",
                                      "--fail",
                                      "-o",
                                      "/dev/null",
                                      "--cacert",
                                      ca,
                                      "-H",
                                      "Authorization: Bearer " + as.token};
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    }
    void run_curl(const std::vector<std::string>& argv) {
        auto done = test::run_process(argv);
        must(done.exit_code == 0, "curl failed: " + done.err);
    }
};

World& world() {
    static auto* w = new World();
    return *w;
}

std::string org_path(const std::string& rest) {
    return fmt::format("/v1/orgs/{}{}", kOrg, rest);
}

void BM_List(benchmark::State& state) {
    auto& w = world();
    const std::string url = w.fake.origin() + org_path("/runbook-approvals");
    const auto argv = w.curl(w.a, {url});
    const std::size_t reply = w.list_bytes();
    std::vector<double> ours, without_key, theirs;
    long long peak = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            w.turn(w.a);
            ours.push_back(timed_ms([&] {
                bench::PeakWatch watch;
                auto listed = approvals::runbook_approvals_list(*w.a.state);
                must(listed.has_value(), "the list failed");
                peak = std::max(peak, watch.growth());
            }));
            must(vault::platform::delete_secret("sync::account-key").has_value(),
                 "cannot remove the account key");
            without_key.push_back(timed_ms(
                [&] { must(approvals::runbook_approvals_list(*w.a.state).has_value(), "list"); }));
            theirs.push_back(timed_ms([&] { w.run_curl(argv); }));
        }
    }
    const double o = median(ours), n = median(without_key), t = median(theirs);
    state.counters["list_ms"] = o;
    state.counters["curl_ms"] = t;
    state.counters["ratio"] = o / t;
    state.counters["verify_ms_per_approved"] = (o - n) / kOwnApproved;
    state.counters["reply_bytes"] = static_cast<double>(reply);
    state.counters["heap_growth_x_reply"] = static_cast<double>(peak) / static_cast<double>(reply);
}
BENCHMARK(BM_List)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
    auto& w = world();
    const std::string url = w.fake.origin() + org_path("/runbook-approvals/" + w.large_id);
    const auto argv = w.curl(w.b, {url});
    w.turn(w.b);
    std::vector<double> ours, theirs;
    std::size_t steps = 0, targets = 0;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            ours.push_back(timed_ms([&] {
                auto opened = approvals::runbook_approval_open(*w.b.state, w.large_id);
                must(opened.has_value(), opened ? "" : opened.error().message());
                steps = opened->plan.steps.size();
                targets = opened->plan.targets.size();
            }));
            theirs.push_back(timed_ms([&] { w.run_curl(argv); }));
        }
    }
    const double o = median(ours), t = median(theirs);
    state.counters["open_ms"] = o;
    state.counters["curl_ms"] = t;
    state.counters["ratio"] = o / t;
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["targets"] = static_cast<double>(targets);
}
BENCHMARK(BM_Open)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Business(benchmark::State& state) {
    auto& w = world();
    const std::string path = org_path(fmt::format("/runbook-approvals/approvers?team={}", kTeam));
    const auto argv = w.curl(w.a, {w.fake.origin() + path});
    w.turn(w.a);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            ours.push_back(timed_ms([&] {
                auto r = commands::business::business_request(*w.a.state, nullptr, "GET", path,
                                                              std::nullopt);
                must(r && r->status == 200, "business_request failed");
            }));
            theirs.push_back(timed_ms([&] { w.run_curl(argv); }));
        }
    }
    const double o = median(ours), t = median(theirs);
    state.counters["business_ms"] = o;
    state.counters["curl_ms"] = t;
    state.counters["ratio"] = o / t;
}
BENCHMARK(BM_Business)->Iterations(1)->Unit(benchmark::kMillisecond);

// Last: every round adds requests to the service's list.
void BM_Request(benchmark::State& state) {
    auto& w = world();
    w.turn(w.a);
    approvals::RequestArgs args{"small",  {"s1"},       std::nullopt,
                                w.b.user, std::nullopt, std::nullopt};
    // The same two requests with the bodies ours sent, on one connection.
    w.fake.clear_requests();
    must(approvals::runbook_approval_request(*w.a.state, args).has_value(), "request");
    std::string approvers, body;
    for (const auto& r : w.fake.requests()) {
        if (r.method == "GET" && r.path.ends_with("/approvers")) approvers = r.target;
        if (r.method == "POST") body = r.body;
    }
    must(!approvers.empty() && !body.empty(), "the request's calls were not seen");
    const std::string body_file = (w.files.path() / "body.json").string();
    std::ofstream(body_file, std::ios::binary) << body;
    const auto argv =
        w.curl(w.a, {w.fake.origin() + approvers, "--next", "-sS", "--fail", "-o", "/dev/null",
                     "--cacert", w.ca, "-H", "Authorization: Bearer " + w.a.token, "-H",
                     "Content-Type: application/json", "--data-binary", "@" + body_file,
                     w.fake.origin() + org_path("/runbook-approvals")});
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < runs(); ++i) {
            ours.push_back(timed_ms([&] {
                must(approvals::runbook_approval_request(*w.a.state, args).has_value(), "request");
            }));
            theirs.push_back(timed_ms([&] { w.run_curl(argv); }));
        }
    }
    const double o = median(ours), t = median(theirs);
    state.counters["request_ms"] = o;
    state.counters["curl_ms"] = t;
    state.counters["ratio"] = o / t;
}
BENCHMARK(BM_Request)->Iterations(1)->Unit(benchmark::kMillisecond);

// Concrete paths of every route of the table, placeholders filled, in turn.
void BM_Allow(benchmark::State& state) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/v1/orgs"},
        {"GET", org_path("")},
        {"GET", org_path("/members")},
        {"PATCH", org_path(fmt::format("/members/{}", kTeam))},
        {"DELETE", org_path(fmt::format("/members/{}?revoke_mode=immediate", kTeam))},
        {"GET", org_path("/teams")},
        {"PUT", org_path(fmt::format("/teams/{0}/members/{0}", kTeam))},
        {"PUT", org_path("/policies/execution.runbook_approval")},
        {"GET", org_path(fmt::format("/effective-policy?team={}", kTeam))},
        {"GET", org_path(fmt::format("/runbook-approvals/approvers?team={0}&runbook={0}", kTeam))},
        {"GET", org_path("/audit?limit=100&action=runbook.approval.request")},
        {"GET", org_path(fmt::format("/access/grants?user={}&status=active", kTeam))},
        {"PUT", org_path(fmt::format("/resource-permissions/runbook/{}", kTeam))},
        {"GET", "/v1/orgs/not-a-uuid/members"},
    };
    const json body = {{"name", "Ops"}};
    std::size_t allowed = 0;
    constexpr int kPaths = 100000;
    for (auto _ : state) {
        allowed = 0;
        for (int i = 0; i < kPaths; ++i) {
            const auto& [method, path] = routes[static_cast<std::size_t>(i) % routes.size()];
            const bool with_body = method == "PUT" || method == "PATCH";
            auto r = business_api::allow(method, path,
                                         with_body ? std::optional<json>(body) : std::nullopt);
            allowed += r.has_value();
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["paths"] = kPaths;
    state.counters["allowed"] = static_cast<double>(allowed);
    state.counters["per_path_s"] = benchmark::Counter(
        kPaths, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Allow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
