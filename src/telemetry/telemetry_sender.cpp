#include "telemetry/telemetry_sender.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "account/http/http.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"
#include "store/meta.hpp"
#include "telemetry/telemetry.hpp"

namespace klv::telemetry {

namespace {

constexpr std::string_view kInstallId = "telemetry.install_id";

struct Seams {
    std::mutex mutex;
    clock::Clock* clock = nullptr;
    Delays delays;
    std::function<void()> before_post;
};
Seams& seams() {
    static auto* s = new Seams;  // the sender thread may outlive static teardown
    return *s;
}

clock::Clock& the_clock() {
    std::lock_guard lock(seams().mutex);
    return seams().clock ? *seams().clock : clock::system();
}

// What a batch needs once the database is released: its body, its last id and the flag the next
// opt-out raises.
struct Batch {
    std::string body;
    std::int64_t last_id = 0;
    bool empty = false;  // every row was left out
    settings::telemetry_opt_out::Flag cancel;
    std::uint64_t generation = 0;
};

// Built under the database lock; none when there is nothing to send (or telemetry is off).
std::optional<Batch> build(sqlite::Connection& c) {
    if (!enabled(c)) return std::nullopt;
    auto rows = next_batch(c);
    if (!rows) {
        startup_report::warn("telemetry batch not built: " + rows.error().display());
        return std::nullopt;
    }
    if (rows->empty()) return std::nullopt;
    Batch batch;
    batch.last_id = rows->back().id;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& row : *rows) {
        auto properties = nlohmann::json::parse(row.properties_json, nullptr, false);
        if (properties.is_discarded() || !properties.is_object()) continue;
        if (validate(row.name, properties)) continue;
        nlohmann::ordered_json event;
        event["name"] = row.name;
        event["properties"] = properties;
        events.push_back(std::move(event));
    }
    const nlohmann::json context = {{"app_version", std::string(app_info::kVersion)},
                                    {"os", "linux"}};
    if (auto refused = check_shape(catalog().context, context)) {
        startup_report::warn("telemetry batch not built: " + *refused);
        return std::nullopt;
    }
    auto id = database::meta_get(c, kInstallId);
    if (!id) {
        startup_report::warn("telemetry batch not built: " + id.error().display());
        return std::nullopt;
    }
    if (!*id) {
        *id = uuid_v4();
        if (auto st = database::meta_set(c, kInstallId, **id); !st) {
            startup_report::warn("telemetry batch not built: " + st.error().display());
            return std::nullopt;
        }
    }
    batch.empty = events.empty();
    nlohmann::ordered_json body;
    body["app_version"] = std::string(app_info::kVersion);
    body["events"] = std::move(events);
    body["install_id"] = **id;
    body["os"] = "linux";
    batch.body = body.dump();
    // Taken while the lock is held: a save that turns telemetry off after this raises the flag.
    batch.cancel = std::make_shared<std::atomic<bool>>(false);
    batch.generation = settings::telemetry_opt_out::generation();
    settings::telemetry_opt_out::watch(batch.cancel);
    return batch;
}

void forget(SharedDatabase& db, std::int64_t last_id) {
    auto c = db.lock();
    // A failed delete is sent again next time; the service takes repeats.
    auto del = c->prepare("DELETE FROM telemetry_queue WHERE id <= ?1");
    if (!del || !del->bind(1, last_id)) return;
    (void)del->run();
}

}  // namespace

Result<std::vector<QueuedRow>> next_batch(sqlite::Connection& c, std::size_t limit) {
    auto q = KLV_TRY(
        c.prepare("SELECT id, name, properties_json FROM telemetry_queue ORDER BY id LIMIT ?1"));
    KLV_TRY(q.bind(1, static_cast<std::int64_t>(limit)));
    std::vector<QueuedRow> out;
    while (KLV_TRY(q.step()))
        out.push_back({q.column_int64(0), q.column_text(1), q.column_text(2)});
    return out;
}

namespace {

Result<http::Client> make_client() {
    http::Options options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(10);
    options.user_agent = fmt::format("Kelvantrim/{}", app_info::kVersion);
    // The batches of one cycle share a connection and its TLS session.
    options.pooled = true;
    return http::Client::make(std::move(options));
}

std::expected<int, std::string> post_with(const http::Client& client, const std::string& origin,
                                          const std::string& body,
                                          const settings::telemetry_opt_out::Flag& cancel) {
    http::Request request;
    request.method = "POST";
    request.url = origin + "/v1/telemetry";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.cancel = cancel;
    http::LimitedBody reply(0);
    auto sent = client.send(request, reply);
    // The reply's body is not read: a body stops the transfer once the head has arrived.
    if (!sent && sent.error().kind != http::FailureKind::Stopped)
        return std::unexpected("failed to contact the telemetry endpoint: " + sent.error().detail);
    return reply.reply_head().status;
}

}  // namespace

std::expected<int, std::string> post(const std::string& origin, const std::string& body,
                                     const settings::telemetry_opt_out::Flag& cancel) {
    auto client = make_client();
    if (!client)
        return std::unexpected("failed to initialize the telemetry HTTP client: " +
                               client.error().display());
    return post_with(*client, origin, body, cancel);
}

int run_cycle(SharedDatabase& db, const std::string& origin) {
    int accepted = 0;
    std::optional<http::Client> client;  // made for the first POST, kept for the cycle
    while (accepted < kBatchesPerCycle) {
        std::optional<Batch> batch;
        {
            auto c = db.lock();
            batch = build(*c);
        }
        if (!batch) return accepted;
        int status = 204;
        if (!batch->empty) {
            std::function<void()> hook;
            {
                std::lock_guard lock(seams().mutex);
                hook = seams().before_post;
            }
            if (hook) hook();
            // Turned off since the batch was read: it is not sent, and the save emptied the queue.
            if (settings::telemetry_opt_out::generation() != batch->generation ||
                batch->cancel->load())
                return accepted;
            if (!client) {
                auto made = make_client();
                if (!made) return accepted;
                client.emplace(std::move(*made));
            }
            auto posted = post_with(*client, origin, batch->body, batch->cancel);
            if (!posted) return accepted;
            status = *posted;
        }
        if (status == 429 || (status >= 500 && status <= 599)) return accepted;
        forget(db, batch->last_id);
        if (status < 200 || status > 299) {
            startup_report::warn(
                fmt::format("the control plane refused a telemetry batch (HTTP {})", status));
            return accepted;
        }
        ++accepted;
    }
    return accepted;
}

namespace {

// The sender thread and what ends it: stop() wakes its waits and joins it, so that it never runs
// on while the process tears its state down.
struct Sender {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::thread thread;
};
Sender& sender() {
    static auto* s = new Sender;
    return *s;
}

// Waits for `d` on the sender's clock; false once stop() was called.
bool pause(clock::Clock& clock, std::chrono::seconds d) {
    auto& s = sender();
    std::unique_lock lock(s.mutex);
    return !clock.wait_for(s.cv, lock, d, [&s] { return s.stopping; });
}

}  // namespace

void spawn(std::shared_ptr<AppState> state) {
    auto origin = account::control_plane_origin();
    if (!origin) return;
    {
        auto& s = sender();
        std::lock_guard lock(s.mutex);
        if (s.thread.joinable()) return;
        s.stopping = false;
    }
    std::weak_ptr<AppState> weak = state;
    auto started = threads::spawn("telemetry", [weak, origin = *origin] {
        Delays delays;
        {
            std::lock_guard lock(seams().mutex);
            delays = seams().delays;
        }
        auto& clock = the_clock();
        if (!pause(clock, delays.first)) return;
        {
            auto app = weak.lock();
            if (!app) return;
            auto c = app->db.lock();
            if (auto st = record(*c, "app_started", nlohmann::json::object()); !st)
                startup_report::warn("telemetry: " + st.error().display());
        }
        for (;;) {
            {
                auto app = weak.lock();
                if (!app) return;
                // One line a cycle says the sender is alive and what it did, without the events.
                const int accepted = run_cycle(app->db, origin);
                startup_report::write(
                    "DEBUG", fmt::format("telemetry cycle ended: {} batch(es) sent", accepted));
            }
            if (!pause(clock, delays.cycle)) return;
        }
    });
    if (!started) {
        startup_report::warn("could not start telemetry: " + started.error().display());
        return;
    }
    auto& s = sender();
    std::lock_guard lock(s.mutex);
    s.thread = std::move(*started);
}

void stop() {
    auto& s = sender();
    std::thread thread;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        thread = std::move(s.thread);
    }
    s.cv.notify_all();
    if (thread.joinable()) thread.join();
}

namespace testing {
void set_clock(clock::Clock* clock) {
    std::lock_guard lock(seams().mutex);
    seams().clock = clock;
}
void set_delays(Delays delays) {
    std::lock_guard lock(seams().mutex);
    seams().delays = delays;
}
void set_before_post(std::function<void()> hook) {
    std::lock_guard lock(seams().mutex);
    seams().before_post = std::move(hook);
}
}  // namespace testing

}  // namespace klv::telemetry
