// Updates and usage statistics against the update site's fake (the fake account service on
// loopback TLS, run in a child process so that its buffers are not counted here), each beside its
// peer in the same run, medians:
// - installing a 200 MiB signed build (download, verify, write) beside `curl -s -o file` of the
//   same URL followed by python3-cryptography's check of the same signed message (target: at most
//   1.2x), and the install's peak resident growth (target: at most the file plus 16 MiB);
// - telemetry_record's body with a full queue of 1,000 events (target: a median of at most
//   0.5 ms);
// - a sender cycle posting 500 queued events as ten batches beside one curl posting the same ten
//   bodies to the same fake (target: at most 1.2x).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/app_info.hpp"
#include "base/base64.hpp"
#include "measure.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/telemetry_sender.hpp"
#include "updates/app_update.hpp"
#include "updates/app_update_install.hpp"
#include "vault_crypto/primitives.hpp"

namespace {

namespace fs = std::filesystem;
using klv::bench::median;
using klv::bench::ms_since;
using klv::bench::reset_peak;
using klv::bench::rss_kib;
using klv::bench::vm_hwm_kib;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
constexpr const char* kVersion = "99.0.0";

void must(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

klv::test::ProcessResult shell(const std::string& script) {
    klv::test::ProcessOptions options;
    options.timeout_seconds = 300;
    return klv::test::run_process({"/bin/sh", "-c", script}, options);
}

constexpr const char* kVerify = R"(import base64, sys
from cryptography.hazmat.primitives.serialization import load_pem_public_key
key = load_pem_public_key(open(sys.argv[1], "rb").read())
signature = base64.b64decode(open(sys.argv[2]).read())
with open(sys.argv[4], "rb") as f:
    data = f.read()
key.verify(signature, b"Kelvantrim AppImage update v1\0" + sys.argv[3].encode() + b"\0linux-x86_64\0" + data)
)";

// The update site in a child process: the manifest, the signed build and the telemetry route.
// It serves until its pipe closes.
struct Site {
    pid_t pid = -1;
    int keep = -1;
    std::string origin;
    std::string ca_pem;

    Site(const std::string& file, const std::string& signature) {
        int hello[2], hold[2];
        must(::pipe(hello) == 0 && ::pipe(hold) == 0, "pipes");
        pid = ::fork();
        must(pid >= 0, "fork");
        if (pid == 0) {
            ::close(hello[0]);
            ::close(hold[1]);
            {
                klv::test::FakeAccountService fake;
                const std::string manifest =
                    json{{"version", kVersion},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", fake.origin() + "/k.AppImage"}, {"signature", signature}}}}}}
                        .dump();
                fake.on("GET", "/latest.json", [manifest](const auto&) {
                    return klv::test::ScriptedReply{.body = manifest};
                });
                fake.on("GET", "/k.AppImage", [&file](const auto&) {
                    return klv::test::ScriptedReply{.body = file,
                                                    .content_type = "application/octet-stream"};
                });
                fake.on("POST", "/v1/telemetry", [](const auto&) {
                    return klv::test::ScriptedReply{.status = 204, .body = ""};
                });
                const std::string line =
                    json{{"origin", fake.origin()}, {"ca", fake.ca().ca_pem()}}.dump() + "\n";
                (void)!::write(hello[1], line.data(), line.size());
                ::close(hello[1]);
                char byte;
                while (::read(hold[0], &byte, 1) > 0) {
                }
            }
            _exit(0);
        }
        ::close(hello[1]);
        ::close(hold[0]);
        keep = hold[1];
        std::string line;
        char c;
        while (::read(hello[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(hello[0]);
        const auto j = json::parse(line);
        origin = j["origin"];
        ca_pem = j["ca"];
    }
    ~Site() {
        ::close(keep);
        ::waitpid(pid, nullptr, 0);
    }
};

struct Signed {
    std::string file;
    std::string signature;
    std::string pem;
};

Signed make_signed() {
    klv::vault_crypto::Key32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Signed s;
    s.file.resize(kFileBytes);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < s.file.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(s.file.data() + i, &x, std::min<std::size_t>(8, s.file.size() - i));
    }
    std::string message(klv::app_update::kSignatureLabel);
    message += kVersion;
    message.push_back('\0');
    message += "linux-x86_64";
    message.push_back('\0');
    message += s.file;
    const auto sig = klv::vault_crypto::ed25519_sign(seed, klv::vault_crypto::bytes_of(message));
    s.signature = klv::base64::encode(sig.data(), sig.size(), true);
    const auto pub = klv::vault_crypto::ed25519_public_from_seed(seed);
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), pub.begin(), pub.end());
    s.pem = "-----BEGIN PUBLIC KEY-----\n" + klv::base64::encode(der.data(), der.size(), true) +
            "\n-----END PUBLIC KEY-----\n";
    return s;
}

struct World {
    klv::test::TempDir home;
    klv::test::ScopedEnv env;
    std::unique_ptr<Site> site;
    std::unique_ptr<klv::test::TrustedRoots> roots;
    std::unique_ptr<klv::AppState> state;
    fs::path appimage;

    World() {
        env.set("HOME", home.path().string());
        {
            // The build lives in the site's process only; ours downloads it.
            Signed s = make_signed();
            site = std::make_unique<Site>(s.file, s.signature);
            std::ofstream(home / "key.pem") << s.pem;
            std::ofstream(home / "signature") << s.signature;
            klv::app_update::testing::set_configuration(
                klv::app_update::Configuration{site->origin + "/latest.json", "", s.pem});
        }
        roots = std::make_unique<klv::test::TrustedRoots>(site->ca_pem);
        std::ofstream(home / "ca.pem") << site->ca_pem;
        std::ofstream(home / "verify.py") << kVerify;
        appimage = home / "app" / "Kelvantrim.AppImage";
        fs::create_directories(appimage.parent_path());
        std::ofstream(appimage) << "old build";
        fs::permissions(appimage, fs::perms::owner_all);
        env.set("APPIMAGE", appimage.string());
        fs::create_directories(home / "data");
        auto c = klv::database::open(home / "data");
        must(c.has_value(), "open");
        state = std::make_unique<klv::AppState>(std::move(*c), false);
        state->app_lock.status()->locked = false;
        auto db = state->db.lock();
        auto settings = klv::database::load_settings(*db);
        must(settings.has_value(), "settings");
        settings->telemetry_enabled = true;
        must(klv::database::save_settings(*db, *settings).has_value(), "telemetry on");
    }
};

World& world() {
    static auto* w = new World;
    return *w;
}

void BM_InstallBesideCurlAndVerify(benchmark::State& state) {
    auto& w = world();
    const auto fetched = w.home / "curl.AppImage";
    const std::string peer = fmt::format(
        "curl -s --cacert {} -o {} '{}/k.AppImage' && /usr/bin/python3 {} {} {} {} {}",
        quoted(w.home / "ca.pem"), quoted(fetched), w.site->origin, quoted(w.home / "verify.py"),
        quoted(w.home / "key.pem"), quoted(w.home / "signature"), kVersion, quoted(fetched));
    std::vector<double> ours, theirs, growth;
    for (auto _ : state) {
        klv::app_update::InstallState installs;
        const long before = rss_kib();
        reset_peak();
        auto t = Clock::now();
        auto r = klv::app_update::install(*w.state, installs, [](const json&) {});
        ours.push_back(ms_since(t));
        growth.push_back(static_cast<double>(vm_hwm_kib() - before) / 1024.0);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        t = Clock::now();
        auto p = shell(peer);
        theirs.push_back(ms_since(t));
        if (p.exit_code != 0) {
            state.SkipWithError(("curl and the check failed: " + p.err).c_str());
            return;
        }
    }
    if (fs::file_size(w.appimage) != kFileBytes)
        state.SkipWithError("the AppImage was not replaced");
    state.counters["ours_ms"] = median(ours);
    state.counters["curl_verify_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["peak_growth_mib"] = median(growth);
    state.counters["growth_bound_mib"] = kFileBytes / 1048576.0 + 16.0;
}
BENCHMARK(BM_InstallBesideCurlAndVerify)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TelemetryRecordWithFullQueue(benchmark::State& state) {
    auto& w = world();
    {
        auto db = w.state->db.lock();
        for (int i = 0; i < 1000; ++i)
            must(klv::telemetry::record(*db, "feature_used", {{"feature", "sftp"}}).has_value(),
                 "queue");
    }
    const json properties = {{"feature", "ssh"}};
    std::vector<double> each;
    for (auto _ : state) {
        auto t = Clock::now();
        auto db = w.state->db.lock();
        auto r = klv::telemetry::record_from_page(*db, "feature_used", properties);
        each.push_back(ms_since(t));
        if (!r) {
            state.SkipWithError(r.error().c_str());
            break;
        }
    }
    auto db = w.state->db.lock();
    state.counters["queued"] =
        static_cast<double>(db->query_int64("SELECT COUNT(*) FROM telemetry_queue").value_or(-1));
    state.counters["median_ms"] = median(each);
}
BENCHMARK(BM_TelemetryRecordWithFullQueue)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SenderCycleBesideCurl(benchmark::State& state) {
    auto& w = world();
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        // 500 queued events and the ten bodies the cycle will post, for curl.
        std::string curl = fmt::format("curl -s --cacert {}", quoted(w.home / "ca.pem"));
        {
            auto db = w.state->db.lock();
            must(db->exec("DELETE FROM telemetry_queue").has_value(), "empty the queue");
            for (int i = 0; i < 500; ++i)
                must(klv::telemetry::record(*db, "feature_used", {{"feature", "sftp"}}).has_value(),
                     "queue");
            auto id = klv::database::meta_get(*db, "telemetry.install_id");
            const std::string install_id =
                id && *id ? **id : std::string("0f8fad5b-d9cb-469f-a165-70867728950e");
            for (int b = 0; b < 10; ++b) {
                nlohmann::ordered_json body;
                body["app_version"] = std::string(klv::app_info::kVersion);
                body["events"] = nlohmann::ordered_json::array();
                for (int e = 0; e < 50; ++e)
                    body["events"].push_back(
                        {{"name", "feature_used"}, {"properties", {{"feature", "sftp"}}}});
                body["install_id"] = install_id;
                body["os"] = "linux";
                const auto file = w.home / fmt::format("body-{}.json", b);
                std::ofstream(file) << body.dump();
                curl += fmt::format(
                    "{} -o /dev/null -H 'Content-Type: application/json' --data-binary @{} "
                    "'{}/v1/telemetry'",
                    b == 0 ? "" : " --next -s --cacert " + quoted(w.home / "ca.pem"), quoted(file),
                    w.site->origin);
            }
        }
        auto t = Clock::now();
        const int sent = klv::telemetry::run_cycle(w.state->db, w.site->origin);
        ours.push_back(ms_since(t));
        if (sent != 10) {
            state.SkipWithError(fmt::format("the cycle sent {} batches", sent).c_str());
            return;
        }
        t = Clock::now();
        auto p = shell(curl);
        theirs.push_back(ms_since(t));
        if (p.exit_code != 0) {
            state.SkipWithError(("curl failed: " + p.err).c_str());
            return;
        }
    }
    state.counters["ours_ms"] = median(ours);
    state.counters["curl_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_SenderCycleBesideCurl)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
