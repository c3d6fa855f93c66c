#include "remote_desktop/connect/signaling_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "account/http/url.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "base/backoff.hpp"
#include "base/threads.hpp"
#include "remote_desktop/connect/channel/ws.hpp"
#include "sync/client/sync_client.hpp"

namespace klv::remote_connect::signaling {

using namespace std::chrono;

namespace {

constexpr int kCloseElsewhere = 4001;
constexpr int kCloseSignedOut = 4401;

// The causes of an error without its outermost words: the WebSocket layer names its peer "the
// relay", which is not what this link talks to.
std::string causes_of(const klv::Error& error) {
    const auto& chain = error.chain();
    if (chain.size() < 2) return error.display();
    std::string out;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (!out.empty()) out += ": ";
        out += chain[i].message;
    }
    return out;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// What the link's reader tells the serving loop when it stops.
struct ReaderEnd {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<klv::Error> error;

    void finish(klv::Error e) {
        {
            std::lock_guard lock(mutex);
            done = true;
            error = std::move(e);
        }
        done_cv.notify_all();
    }
    bool wait(steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return done_cv.wait_until(lock, deadline, [&] { return done; });
    }
    std::optional<klv::Error> result() {
        std::lock_guard lock(mutex);
        if (!done) return std::nullopt;
        return error;
    }
};

void read_loop(const std::shared_ptr<Inner>& inner, ws::Connection& link, ReaderEnd& end,
               Queue<std::string>& queue) {
    for (;;) {
        auto message = link.read(std::nullopt);
        if (!message) {
            end.finish(klv::Error(causes_of(message.error())));
            break;
        }
        if (!*message) {
            const auto code = link.close_code();
            if (code == kCloseElsewhere)
                end.finish(klv::Error("this device signed in to Connect from another window"));
            else if (code == kCloseSignedOut)
                end.finish(klv::Error("signed_out"));
            else
                end.finish(klv::Error("signaling connection closed"));
            break;
        }
        if ((*message)->binary) continue;
        const auto& payload = (*message)->payload;
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto decoded = decode(text);
        if (!decoded) {
            startup_report::warn("Connect: ignored a malformed signaling message: " +
                                 decoded.error().display());
            continue;
        }
        inner->on_signal(*decoded);
    }
    // Wakes the serving loop, which waits on the queue.
    queue.close();
}

// Ends the reader: a clean close first when asked for, then whatever is left is dropped.
void stop_reader(ws::Connection& link, std::thread& reader, ReaderEnd& end, bool gracefully) {
    if (gracefully) {
        link.close_gracefully();
        (void)end.wait(steady_clock::now() + seconds(1));
    }
    link.abort();
    if (reader.joinable()) reader.join();
}

}  // namespace

std::string LinkAddress::text() const {
    std::string out = scheme + "://" + host;
    if (port) out += fmt::format(":{}", *port);
    return out + std::string(kSignalPath);
}

Result<LinkAddress> url_from_origin(std::string_view origin) {
    auto parsed = url::parse(origin);
    if (!parsed) return fail("invalid control plane url: not an absolute URL");
    LinkAddress address;
    if (parsed->scheme == "https")
        address.scheme = "wss";
    else if (parsed->scheme == "http")
        address.scheme = "ws";
    else
        return fail("unsupported control plane scheme " + parsed->scheme);
    if (parsed->host.empty()) return fail("cannot derive the signaling url");
    address.host = parsed->host;
    // http and ws share port 80, https and wss 443: the parser already dropped a default one.
    address.port = parsed->port;
    return address;
}

std::string end_text(const klv::Error& error) {
    std::string text = error.display();
    if (text == "signed_out") return "Signed out of Kelvantrim.";
    return text;
}

Status connect_once(const std::shared_ptr<Inner>& inner) {
    const auto generation = inner->generation.get();
    const Timings& timings = inner->timings();
    const auto& account = inner->account();
    auto config = account.config ? account.config() : std::nullopt;
    if (!config) return fail("Connect is not available in this build");
    auto token = account.connect_access_token
                     ? account.connect_access_token()
                     : Result<std::optional<std::string>>(std::optional<std::string>());
    if (!token) return std::unexpected(token.error());
    if (!token->has_value()) return fail("signed_out");
    auto address = url_from_origin(config->origin);
    if (!address) return std::unexpected(address.error());
    // The bearer token travels only inside TLS.
    if (address->scheme != "wss")
        return fail("signaling connection failed: the link needs TLS (" + address->text() + ")");
    if (!valid_header_value(**token)) return fail("the Connect token is not a valid header value");

    ws::Options options;
    options.limit = timings.opening;
    options.max_message = kMaxMessage;
    options.timeout_message = "signaling connection timed out";
    options.headers = {{"Authorization", "Bearer " + **token},
                       {"User-Agent", fmt::format("Kelvantrim/{}", app_info::kVersion)},
                       {std::string(sync_capabilities::kCapabilitiesHeader),
                        std::string(sync_capabilities::kCapabilities)}};
    auto opened =
        ws::connect(address->host, address->port_or_default(), std::string(kSignalPath), options);
    if (!opened) {
        const klv::Error& e = opened.error();
        if (const auto* status = e.find(ws::kUpgradeStatusDomain)) {
            if (status->code == 401) return fail("signed_out");
            return fail(fmt::format("signaling connection failed: HTTP {}", status->code));
        }
        if (e.display() == options.timeout_message) return std::unexpected(e);
        return fail("signaling connection failed: " + causes_of(e));
    }
    std::shared_ptr<ws::Connection> link = std::move(*opened);

    const std::string hello = inner->hello_message();
    if (auto written =
            link->write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, false);
        !written) {
        link->abort();
        return fail(causes_of(written.error()));
    }
    auto queue = std::make_shared<Queue<std::string>>();
    {
        auto guard = inner->lock();
        inner->state().signal_out = queue;
        inner->state().error.reset();
    }
    // A wake-up asked for while this link was opening must not cut the next back-off short.
    inner->clear_wake();

    auto end = std::make_shared<ReaderEnd>();
    auto reader = threads::spawn(
        "connect-signal-in", [inner, link, end, queue] { read_loop(inner, *link, *end, *queue); });
    if (!reader) {
        queue->close();
        link->abort();
        return std::unexpected(reader.error());
    }

    auto next_ping = steady_clock::now() + timings.ping_every;
    auto next_check = steady_clock::now() + timings.want_check;
    for (;;) {
        if (inner->generation.get() != generation) {
            stop_reader(*link, *reader, *end, true);
            return {};
        }
        auto text = queue->pop(std::min(next_ping, next_check));
        if (text) {
            if (auto written = link->write(
                    {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()}, false);
                !written) {
                stop_reader(*link, *reader, *end, false);
                return fail(causes_of(written.error()));
            }
            continue;
        }
        if (queue->closed()) {
            if (auto error = end->result()) {
                stop_reader(*link, *reader, *end, false);
                return std::unexpected(std::move(*error));
            }
            // Stopped by the manager, or the queue ended: a clean close.
            stop_reader(*link, *reader, *end, true);
            return {};
        }
        const auto now = steady_clock::now();
        if (now >= next_ping) {
            if (went_silent(duration_cast<milliseconds>(now - link->last_heard()), timings)) {
                stop_reader(*link, *reader, *end, false);
                return fail("signaling connection went silent");
            }
            if (auto pinged = link->ping(); !pinged) {
                stop_reader(*link, *reader, *end, false);
                return fail(causes_of(pinged.error()));
            }
            next_ping = now + timings.ping_every;
        }
        if (now >= next_check) {
            if (!inner->wants_signaling()) {
                stop_reader(*link, *reader, *end, true);
                return {};
            }
            next_check = now + timings.want_check;
        }
    }
}

namespace {

void clean_up(Inner& inner, const Status& ended) {
    std::optional<std::string> text;
    if (!ended) text = end_text(ended.error());
    startup_report::info("Connect: the signaling link ended" +
                         (text ? ": " + *text : std::string()));
    std::vector<Outgoing> requests;
    std::vector<std::string> ringing;
    std::vector<std::pair<std::string, ViewerChannel>> pending;
    {
        auto guard = inner.lock();
        State& state = inner.state();
        if (state.signal_out) state.signal_out->close();
        state.signal_out.reset();
        state.welcome.reset();
        state.error = text;
        for (auto& [id, request] : state.outgoing)
            requests.push_back(std::move(request));
        state.outgoing.clear();
        for (const auto& [id, _] : state.incoming)
            ringing.push_back(id);
        state.incoming.clear();
        for (auto it = state.viewers.begin(); it != state.viewers.end();) {
            if (auto* p = std::get_if<ViewerPending>(&it->second)) {
                pending.emplace_back(it->first, std::move(p->events));
                it = state.viewers.erase(it);
            } else {
                ++it;
            }
        }
    }
    inner.online.set(false);
    for (auto& request : requests)
        if (request.reply)
            (void)request.reply->push(
                OutgoingReply{.session_id = std::nullopt,
                              .error = ConnectError{"connect.offline", "Connect went offline."}});
    for (auto& [id, events] : pending) {
        if (!events) continue;
        auto rejected =
            nlohmann::ordered_json{{"type", "rejected"}, {"session_id", id}, {"reason", "offline"}};
        (void)events(rejected.dump());
    }
    for (const auto& id : ringing)
        inner.emit(IncomingClosed{id, "offline"});
    inner.emit(inner.status());
}

}  // namespace

void run(std::shared_ptr<Inner> inner) {
    const Timings& timings = inner->timings();
    Backoff<milliseconds> backoff({timings.backoff_first, timings.backoff_max});
    if (inner->wants_signaling()) {
        for (;;) {
            const auto started = steady_clock::now();
            auto ended = connect_once(inner);
            clean_up(*inner, ended);
            if (resets_backoff(duration_cast<milliseconds>(steady_clock::now() - started), timings))
                backoff.reset();
            if (!inner->wants_signaling()) break;
            (void)inner->wait_wake(steady_clock::now() + backoff.next());
        }
    }
    {
        auto guard = inner->lock();
        inner->state().signaling_running = false;
    }
    inner->emit(inner->status());
    // A need that arose after the last check starts a new task.
    inner->ensure_signaling();
    inner->signaling_task_done();
}

void install(Inner& inner) {
    inner.set_signaling_starter([](std::shared_ptr<Inner> self) {
        auto task = threads::spawn("connect-signal", [self] { run(self); });
        if (task) {
            task->detach();
            return;
        }
        {
            auto guard = self->lock();
            self->state().signaling_running = false;
        }
        self->signaling_task_done();
        startup_report::warn("Connect: could not start the signaling task: " +
                             task.error().display());
    });
}

}  // namespace klv::remote_connect::signaling
