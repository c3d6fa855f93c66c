// Device sign-in over loopback TLS against the fake account service: license_sign_in_start plus
// one authorized poll (the keyring write, the document fetch and its verification included),
// beside the curl program sending the same three requests with the same CA, one after the other
// (target: at most 1.0x curl's total). Run with --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/commands/license.hpp"
#include "app/dispatch/app_state.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kUser = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

struct World {
    klv::test::TempDir dir;
    klv::test::FakeAccountService fake;
    std::unique_ptr<klv::test::FakeAccountService::Use> use = fake.use();
    klv::vault::platform::ScopedMemoryKeyring keyring;
    std::shared_ptr<klv::AppState> state;
    std::string ca_file;

    World() {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        fake.enable_device_flow(600, 1);
        fake.add_account({.user_id = kUser, .email = "ops@example.com"});
        auto c = klv::database::open(dir.path() / "data");
        must(c.has_value(), "open");
        state = std::make_shared<klv::AppState>(std::move(*c), false);
        ca_file = (dir.path() / "ca.pem").string();
        klv::test::write_file(ca_file, fake.ca().ca_pem());
    }
};

World& world() {
    static auto* w = new World;
    return *w;
}

void BM_SignInStartAndAuthorizedPoll(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto started = klv::commands::license::sign_in_start(*w.state, std::nullopt);
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            break;
        }
        state.PauseTiming();
        w.fake.approve(w.fake.user_codes().back(), kUser);
        state.ResumeTiming();
        auto polled = klv::commands::license::sign_in_poll(*w.state, started->challenge_id);
        if (!polled || polled->state != "authorized") {
            state.SkipWithError("the poll was not authorized");
            break;
        }
    }
}
BENCHMARK(BM_SignInStartAndAuthorizedPoll)->Unit(benchmark::kMillisecond);

// The same three requests by curl: the start, the token (approved meanwhile) and the document.
void BM_CurlSameRequests(benchmark::State& state) {
    auto& w = world();
    const std::string origin = w.fake.origin();
    auto curl = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS",       "--cacert",
                                         w.ca_file,       "--noproxy", "*"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return klv::test::run_process(argv);
    };
    for (auto _ : state) {
        auto start = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                           R"({"device_id":"bench-device","device_name":"Kelvantrim Desktop"})",
                           origin + "/v1/auth/device/start"});
        state.PauseTiming();
        auto body = nlohmann::json::parse(start.out, nullptr, false);
        if (!body.is_object() || !body.contains("device_code")) {
            state.SkipWithError("no start reply");
            break;
        }
        w.fake.approve(body["user_code"].get<std::string>(), kUser);
        state.ResumeTiming();
        auto token = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                           nlohmann::json{{"device_code", body["device_code"]}}.dump(),
                           origin + "/v1/auth/device/token"});
        auto answer = nlohmann::json::parse(token.out, nullptr, false);
        if (!answer.is_object() || !answer.contains("access_token")) {
            state.SkipWithError("no token");
            break;
        }
        auto doc = curl({"-H", "Authorization: Bearer " + answer["access_token"].get<std::string>(),
                         origin + "/v1/account/document"});
        if (doc.exit_code != 0) state.SkipWithError(doc.err.c_str());
    }
}
BENCHMARK(BM_CurlSameRequests)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
