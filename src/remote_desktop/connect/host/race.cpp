#include "remote_desktop/connect/host/race.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace std::chrono_literals;
using transport::Bytes;
using transport::Transport;

std::atomic<std::size_t> g_race_threads{0};

// Counts a race thread for its whole life, so that a test can see that none is left.
struct Alive {
    Alive() { g_race_threads.fetch_add(1); }
    ~Alive() { g_race_threads.fetch_sub(1); }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
};

struct Arrival {
    Transport transport;
    Bytes record;
};

constexpr std::size_t kArrivals = 4;
constexpr auto kPoll = 50ms;

}  // namespace

struct Race::Shared {
    RaceInputs in;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Arrival> arrivals;
    std::size_t producers = 0;  // tasks that may still put an arrival
    bool stopped = false;

    struct Handshake {
        std::shared_ptr<transport::Link> link;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Handshake> handshakes;  // behind `mutex`
    std::size_t active_handshakes = 0;
    std::thread accept_thread;

    explicit Shared(RaceInputs inputs) : in(std::move(inputs)) {}

    // Puts an arrival, waiting for room; false (the transport closed) once the race stopped.
    void arrive(Transport t, Bytes record) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || arrivals.size() < kArrivals; });
        if (stopped) {
            lock.unlock();
            t.close();
            return;
        }
        arrivals.push_back(Arrival{std::move(t), std::move(record)});
        changed.notify_all();
    }

    void producer_done() {
        std::lock_guard lock(mutex);
        --producers;
        changed.notify_all();
    }

    void handshake(Transport t) {
        const auto deadline = std::chrono::steady_clock::now() + in.limits.handshake;
        auto link = t.link();
        auto r = secure::host_handshake(std::move(t), *in.gate, *in.host_hello, in.limits.secure,
                                        deadline);
        // Every failure of one transport is silent: another may still carry the session.
        if (r)
            arrive(std::move(r->first), std::move(r->second));
        else
            link->close();
    }

    bool offered(int fd) const {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET)
            return false;
        return std::ranges::any_of(
            in.offered, [&](const in_addr& a) { return a.s_addr == local.sin_addr.s_addr; });
    }

    // With `mutex` held: joins the handshakes that have finished.
    void reap() {
        for (auto it = handshakes.begin(); it != handshakes.end();) {
            if (it->done->load()) {
                if (it->thread.joinable()) it->thread.join();
                it = handshakes.erase(it);
            } else {
                ++it;
            }
        }
    }

    void accept_loop(const std::shared_ptr<Shared>& self) {
        for (;;) {
            const int fd = ::accept4(in.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            std::unique_lock lock(mutex);
            reap();
            // A connection through an address that was never offered did not come from the
            // viewer, and more at once than the viewer dials cannot all be its own.
            if (stopped || active_handshakes >= in.limits.max_handshakes || !offered(fd)) {
                lock.unlock();
                ::close(fd);
                continue;
            }
            lock.unlock();
            auto t = transport::tcp_transport(fd);
            if (!t) break;
            lock.lock();
            if (stopped) {
                lock.unlock();
                t->close();
                break;
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto link = t->link();
            ++producers;
            ++active_handshakes;
            auto thread =
                threads::spawn("connect-shake", [self, done, t = std::move(*t)]() mutable {
                    Alive alive;
                    self->handshake(std::move(t));
                    {
                        std::lock_guard l(self->mutex);
                        --self->active_handshakes;
                    }
                    self->producer_done();
                    done->store(true);
                });
            if (!thread) {
                --producers;
                --active_handshakes;
                lock.unlock();
                link->close();
                continue;
            }
            handshakes.push_back(Handshake{std::move(link), std::move(*thread), std::move(done)});
        }
    }

    void relay_task() {
        std::optional<signaling::Relay> offer;
        while (!offer) {
            {
                std::lock_guard lock(mutex);
                if (stopped) return;
            }
            if (!in.relay) return;
            offer = in.relay->pop(std::chrono::steady_clock::now() + kPoll);
            if (!offer && in.relay->closed()) return;
        }
        // The token admits this session on the relay: it must never reach a log line.
        redaction::register_secret(offer->token);
        // Closing the link is how the end of the race reaches the opening and the handshake on
        // it, so it is listed before the connection opens.
        auto t = transport::connect_relay(
            in.limits.relay_connect, offer->url, in.session_id, "host", offer->token,
            [&](const std::shared_ptr<transport::Link>& link) {
                std::lock_guard lock(mutex);
                if (stopped) return false;
                handshakes.push_back(
                    Handshake{link, std::thread(), std::make_shared<std::atomic<bool>>(false)});
                return true;
            });
        if (!t) {
            bool ended = false;
            {
                std::lock_guard lock(mutex);
                ended = stopped;
            }
            if (!ended)
                startup_report::warn("Connect host: relay unavailable: " + t.error().display());
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (stopped) {
                t->close();
                return;
            }
        }
        handshake(std::move(*t));
    }

    void stop() {
        std::list<Handshake> ending;
        {
            std::lock_guard lock(mutex);
            if (stopped && handshakes.empty() && !accept_thread.joinable()) return;
            stopped = true;
            changed.notify_all();
            ending.splice(ending.end(), handshakes);
        }
        if (in.listener >= 0) ::shutdown(in.listener, SHUT_RDWR);
        for (auto& h : ending)
            if (h.link) h.link->close();
        if (accept_thread.joinable()) accept_thread.join();
        // The accept loop has ended: nothing adds to the list any more.
        {
            std::lock_guard lock(mutex);
            ending.splice(ending.end(), handshakes);
        }
        for (auto& h : ending) {
            if (h.link) h.link->close();
            if (h.thread.joinable()) h.thread.join();
        }
        if (in.listener >= 0) {
            ::close(in.listener);
            in.listener = -1;
        }
        std::deque<Arrival> left;
        {
            std::lock_guard lock(mutex);
            left.swap(arrivals);
        }
        for (auto& a : left)
            a.transport.close();
    }
};

Race::Race(RaceInputs inputs) : shared_(std::make_shared<Shared>(std::move(inputs))) {
    auto& s = *shared_;
    if (s.in.listener >= 0) {
        std::lock_guard lock(s.mutex);
        ++s.producers;
        auto thread = threads::spawn("connect-accept", [self = shared_] {
            Alive alive;
            self->accept_loop(self);
            self->producer_done();
        });
        if (thread) {
            s.accept_thread = std::move(*thread);
        } else {
            --s.producers;
        }
    }
    std::lock_guard lock(s.mutex);
    ++s.producers;
    // The relay task may sit in a relay connection for its whole limit; it is not joined but
    // closes what it gets once it sees the race stopped.
    auto relay = threads::spawn("connect-io", [self = shared_] {
        Alive alive;
        self->relay_task();
        self->producer_done();
    });
    if (relay)
        relay->detach();
    else
        --s.producers;
}

Race::~Race() {
    end();
}

void Race::end() {
    shared_->stop();
}

void Race::abandon() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->changed.notify_all();
}

Result<Established> Race::choose() {
    auto& s = *shared_;
    const auto deadline = std::chrono::steady_clock::now() + s.in.limits.deadline;
    for (;;) {
        std::unique_lock lock(s.mutex);
        s.changed.wait_until(lock, deadline,
                             [&] { return s.stopped || !s.arrivals.empty() || s.producers == 0; });
        if (s.stopped) {
            lock.unlock();
            end();
            return fail("abandoned");
        }
        if (s.arrivals.empty()) {
            const bool none_left = s.producers == 0;
            lock.unlock();
            end();
            return fail(none_left ? "no transport reached the viewer"
                                  : "the viewer did not connect in time");
        }
        Arrival a = std::move(s.arrivals.front());
        s.arrivals.pop_front();
        s.changed.notify_all();
        lock.unlock();

        auto failed = [&](std::string text) {
            startup_report::warn("Connect host: dropped a transport: " + text);
            a.transport.close();
        };
        auto opener = s.in.gate->take_opener();
        if (!opener) {
            failed("channel already established");
            continue;
        }
        auto plain = opener->open(a.record);
        if (!plain) {
            s.in.gate->put_back(std::move(*opener));
            failed("START did not authenticate");
            continue;
        }
        // The opener has moved past an authenticated record: it never goes back, so every later
        // arrival fails.
        auto message = protocol::decode(protocol::ByteView(plain->data(), plain->size()));
        if (!message) {
            failed(message.error().display());
            continue;
        }
        if (!std::holds_alternative<protocol::Start>(*message)) {
            failed("expected START");
            continue;
        }
        {
            // The winner leaves the race's lists before the race ends them.
            std::lock_guard l(s.mutex);
            auto link = a.transport.link();
            for (auto& h : s.handshakes)
                if (h.link == link) h.link.reset();
        }
        end();
        return Established{std::move(a.transport), std::move(*opener)};
    }
}

Result<Established> establish(RaceInputs inputs) {
    Race race(std::move(inputs));
    return race.choose();
}

std::optional<std::string> wait_for_end(Queue<HostCommand>& commands,
                                        protocol::Permissions& permissions,
                                        const std::atomic<bool>& stop) {
    while (!stop.load()) {
        auto command = commands.pop(std::chrono::steady_clock::now() + kPoll);
        if (!command) {
            if (commands.closed()) return std::nullopt;
            continue;
        }
        if (auto* p = std::get_if<HostCommand::SetPermissions>(&command->value)) {
            permissions = protocol::Permissions{p->control, p->clipboard};
            continue;
        }
        return std::get<HostCommand::End>(command->value).reason;
    }
    return std::nullopt;
}

namespace testing {
std::size_t race_threads() {
    return g_race_threads.load();
}
}  // namespace testing

}  // namespace klv::remote_connect::host
