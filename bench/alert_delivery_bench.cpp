// Alert delivery beside the programs an operator would use for the same work, against the same
// loopback peers in one run:
// - one webhook post (a Teams card of 12 alerts, a fresh TLS connection each time) beside curl
//   posting the same card with the same CA (target: at most 1.10x curl's median);
// - one e-mail of 12 alerts over STARTTLS with AUTH PLAIN to aiosmtpd beside curl sending the same
//   message (target: at most 1.10x curl);
// - the generic document of 10,000 alerts beside Python's json.dumps of the same records, timed in
//   Python's own loop (target: at most 1.0x), and its peak heap beside the document's size
//   (target: at most 3x).
// Run with --benchmark_repetitions=7 (or more) for medians.

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "live_heap.hpp"
#include "operations/alerts/delivery/email.hpp"
#include "operations/alerts/delivery/webhooks.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using klv::alert_delivery::AlertChannel;
using klv::operations::alerts::OperatorAlert;

void must(bool ok, const char* what) {
    if (!ok) {
        fmt::print(stderr, "bench setup failed: {}\n", what);
        std::abort();
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<OperatorAlert> alerts(std::size_t n) {
    std::vector<OperatorAlert> out;
    for (std::size_t i = 0; i < n; ++i) {
        OperatorAlert a;
        a.id = fmt::format("a{:08}", i);
        a.rule_id = "rule-1";
        a.server_id = "server-1";
        a.metric = "cpu_percent";
        a.value = 91.5;
        a.threshold = 85;
        a.message = fmt::format("CPU at 91.5% on web-{} <&>", i);
        a.fired_at = "2026-12-28T09:00:00+00:00";
        out.push_back(a);
    }
    return out;
}

struct World {
    klv::test::TempDir dir;
    klv::test::FakeAccountService receiver;
    std::unique_ptr<klv::test::FakeAccountService::Trust> trust = receiver.trust();
    std::string ca_file, card_file, leaf_file, key_file, log_file, message_file;
    int smtp_pid = -1;
    std::uint16_t smtp_port = 0;

    World() {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        receiver.on("POST", "/hook/ok", [](const klv::test::RecordedRequest&) {
            return klv::test::ScriptedReply{.status = 204};
        });
        ca_file = (dir.path() / "ca.pem").string();
        klv::test::write_file(ca_file, receiver.ca().ca_pem());
        card_file = (dir.path() / "card.json").string();
        klv::test::write_file(card_file, klv::alert_delivery::webhook_payload(AlertChannel::teams,
                                                                              "web-1", alerts(12)));
        leaf_file = (dir.path() / "leaf.pem").string();
        key_file = (dir.path() / "key.pem").string();
        FILE* f = std::fopen(leaf_file.c_str(), "w");
        PEM_write_X509(f, receiver.ca().leaf_cert());
        std::fclose(f);
        f = std::fopen(key_file.c_str(), "w");
        PEM_write_PrivateKey(f, receiver.ca().leaf_key(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        const std::string port_file = (dir.path() / "port").string();
        log_file = (dir.path() / "smtp.jsonl").string();
        smtp_pid = klv::test::spawn_in_group(
            {"/usr/bin/python3", KLV_SMTP_PEER, "--mode", "starttls", "--auth", "plain,login",
             "--user", "u", "--password", "p", "--cert", leaf_file, "--key", key_file,
             "--port-file", port_file, "--log", log_file},
            {});
        must(klv::test::eventually([&] { return !read_file(port_file).empty(); }), "the SMTP peer");
        smtp_port = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
    }
    ~World() {
        if (smtp_pid > 0) {
            ::kill(-smtp_pid, SIGTERM);
            ::waitpid(smtp_pid, nullptr, 0);
        }
    }
    klv::alert_delivery::EmailSettings email() const {
        return {.host = "127.0.0.1",
                .port = smtp_port,
                .security = klv::alert_delivery::SmtpSecurity::starttls,
                .username = "u",
                .from = "alerts@example.org",
                .to = {"ops@example.com"}};
    }
};

World& world() {
    static auto* w = [] {
        auto* made = new World;
        // The world outlives main; its SMTP peer must not.
        std::atexit([] {
            if (world().smtp_pid > 0) {
                ::kill(-world().smtp_pid, SIGTERM);
                ::waitpid(world().smtp_pid, nullptr, 0);
            }
        });
        return made;
    }();
    return *w;
}

void BM_PostWebhook(benchmark::State& state) {
    auto& w = world();
    const auto batch = alerts(12);
    auto url = klv::alert_delivery::validate_webhook_url(w.receiver.origin() + "/hook/ok");
    must(url.has_value(), "url");
    for (auto _ : state) {
        auto posted = klv::alert_delivery::post_webhook(AlertChannel::teams, *url, "web-1", batch);
        if (!posted) {
            state.SkipWithError(posted.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_PostWebhook)->Unit(benchmark::kMillisecond);

void BM_CurlPostWebhook(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto r = klv::test::run_process({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--noproxy",
                                         "*", "-H", "Content-Type: application/json",
                                         "--data-binary", "@" + w.card_file, "--cacert", w.ca_file,
                                         w.receiver.origin() + "/hook/ok"});
        if (r.exit_code != 0) {
            state.SkipWithError(r.err.c_str());
            break;
        }
    }
}
BENCHMARK(BM_CurlPostWebhook)->Unit(benchmark::kMillisecond);

void BM_SendEmail(benchmark::State& state) {
    auto& w = world();
    const auto batch = alerts(12);
    const std::optional<std::string> password = std::string("p");
    // The message curl sends beside it: the same one, built once.
    auto message = klv::alert_delivery::email_message(w.email(), "web-1", batch);
    must(message.has_value(), "message");
    w.message_file = (w.dir.path() / "message.eml").string();
    klv::test::write_file(
        w.message_file,
        klv::smtp::build(*message, std::chrono::system_clock::now(), "bench@example.org"));
    for (auto _ : state) {
        auto sent = klv::alert_delivery::send_email(w.email(), password, "web-1", batch);
        if (!sent) {
            state.SkipWithError(sent.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_SendEmail)->Unit(benchmark::kMillisecond);

void BM_CurlSendEmail(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto r = klv::test::run_process(
            {"/usr/bin/curl", "-sS", "--ssl-reqd", "--cacert", w.ca_file, "--user", "u:p",
             "--mail-from", "alerts@example.org", "--mail-rcpt", "ops@example.com", "--upload-file",
             w.message_file, fmt::format("smtp://127.0.0.1:{}/localhost", w.smtp_port)});
        if (r.exit_code != 0) {
            state.SkipWithError(r.err.c_str());
            break;
        }
    }
}
BENCHMARK(BM_CurlSendEmail)->Unit(benchmark::kMillisecond);

void BM_GenericDocument10k(benchmark::State& state) {
    const auto batch = alerts(10'000);
    std::size_t size = 0;
    long long peak = 0;
    for (auto _ : state) {
        klv::bench::PeakWatch watch;
        const std::string doc =
            klv::alert_delivery::webhook_payload(AlertChannel::webhook, "web-1", batch);
        peak = std::max(peak, watch.growth());
        size = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["peak_over_size"] = static_cast<double>(peak) / static_cast<double>(size);
}
BENCHMARK(BM_GenericDocument10k)->Unit(benchmark::kMillisecond);

// Python's json.dumps of the same 10,000 records (keys sorted, compact, UTF-8), timed in its loop.
void BM_PythonJsonDumps10k(benchmark::State& state) {
    const char* script =
        "import json,time\n"
        "a=[{'acknowledged_at':None,'count':1,'fired_at':'2026-12-28T09:00:00+00:00','group_id':"
        "None,"
        "'id':'a%08d'%i,'last_seen_at':None,'maintenance_window_id':None,"
        "'message':'CPU at 91.5%% on web-%d <&>'%i,'metric':'cpu_percent','rule_id':'rule-1',"
        "'server_id':'server-1','threshold':85.0,'value':91.5} for i in range(10000)]\n"
        "t=time.perf_counter()\n"
        "json.dumps({'alerts':a,'event':'kelvantrim.operator_alert','server_name':'web-1'},"
        "sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
        "print(time.perf_counter()-t)\n";
    for (auto _ : state) {
        auto r = klv::test::run_process({"/usr/bin/python3", "-c", script});
        if (r.exit_code != 0) {
            state.SkipWithError(r.err.c_str());
            break;
        }
        state.SetIterationTime(std::stod(r.out));
    }
}
BENCHMARK(BM_PythonJsonDumps10k)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
