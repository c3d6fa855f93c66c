#include "ai/control/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ai/mcp/protocol/messages.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/ascii.hpp"
#include "base/threads.hpp"
#include "ssh/askpass.hpp"

namespace klv::ai_control::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool host_char(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

class StandIn final : public McpService {
  public:
    Response handle(const Request&) override {
        return text_response(503, std::string(kStandInText));
    }
};

}  // namespace

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (ascii::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

Response text_response(unsigned status, std::string body) {
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::shared_ptr<McpService> stand_in() {
    return std::make_shared<StandIn>();
}

std::optional<Response> require_token(const Gate& gate, const Headers& headers) {
    if (header(headers, "origin")) return text_response(403, "browser requests are not accepted");
    bool authorised = false;
    {
        std::shared_lock hold(gate.token->mutex);
        const auto& token = gate.token->token;
        if (token && !token->empty()) {
            std::string_view credential;
            if (auto value = header(headers, "authorization"); value && visible_or_tab(*value)) {
                const std::string_view v = trim_blanks(*value);
                if (auto space = v.find(' ');
                    space != std::string_view::npos && ascii::iequals(v.substr(0, space), "bearer"))
                    credential = trim_blanks(v.substr(space + 1));
            }
            authorised = askpass::token_matches(*token, credential);
        }
    }
    if (!authorised) {
        auto r = text_response(401, "missing or invalid AI Control token");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }
    gate.last_seen_ms->store(gate.clock->wall_ms());
    return std::nullopt;
}

std::optional<Response> check_host(const Headers& headers) {
    auto value = header(headers, "host");
    if (!value) return text_response(400, "Bad Request: missing Host header");
    if (!visible_or_tab(*value))
        return text_response(400, "Bad Request: Invalid Host header encoding");
    std::string_view v = *value;
    std::string_view host;
    std::string_view port;
    bool ok = true;
    if (v.starts_with('[')) {
        const auto close = v.find(']');
        if (close == std::string_view::npos) {
            ok = false;
        } else {
            host = v.substr(1, close - 1);
            std::string_view rest = v.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') ok = false;
                port = rest.substr(1);
                if (port.empty()) ok = false;
            }
            for (unsigned char c : host)
                if (!(std::isxdigit(c) != 0 || c == ':' || c == '.')) ok = false;
        }
    } else {
        const auto colon = v.find(':');
        host = v.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = v.substr(colon + 1);
            if (port.empty()) ok = false;
        }
        for (unsigned char c : host)
            if (!host_char(c)) ok = false;
    }
    if (!ok || host.empty() || !digits(port) || port.size() > 5)
        return text_response(400, "Bad Request: Invalid Host header");
    const std::string lower = ascii::to_lower(host);
    if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") return std::nullopt;
    return text_response(403, "Forbidden: Host header is not allowed");
}

Response route(McpService& service, Request request) {
    std::string_view path = request.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path == "/mcp" || path.starts_with("/mcp/")) {
        if (auto refused = check_host(request.headers)) return *refused;
        request.target.erase(0, 4);
        return service.handle(request);
    }
    return Response{404, {}, {}};
}

Response route_long(McpService& service, Request request, std::stop_token closed,
                    const Stream& stream) {
    std::string_view path = request.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path == "/mcp" || path.starts_with("/mcp/")) {
        if (auto refused = check_host(request.headers)) return *refused;
        request.target.erase(0, 4);
        return service.handle_long(request, std::move(closed), stream);
    }
    return Response{404, {}, {}};
}

std::string_view refusal_body(peer::Refusal r) {
    if (r == peer::Refusal::OtherUser)
        return "Kelvantrim AI Control serves only processes of the OS user running Kelvantrim, "
               "without elevation. Run the MCP client as that user, not elevated.";
    return "Kelvantrim AI Control could not tell which OS user the connecting process runs as, "
           "so it refused the connection.";
}

std::string refusal_answer(peer::Refusal r) {
    const std::string_view body = refusal_body(r);
    return fmt::format(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
}

struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    bool idle = true;
    // Set once a request on it passed the gate; until then it is one of the newcomers, which
    // must show the token by `token_deadline`.
    bool authenticated = false;
    std::optional<std::list<std::shared_ptr<Conn>>::iterator> waiting;
    std::chrono::steady_clock::time_point token_deadline;
};

// How work on another thread reaches the HTTP loop while it still runs.
struct Link {
    std::mutex mutex;
    asio::io_context* ioc = nullptr;
};

struct Endpoint::Impl {
    Parts parts;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    int wake_fd = -1;
    std::atomic<bool> cancelled{false};
    // Accepted connections handed to the HTTP thread that it has not taken in yet; the accept
    // thread waits while there are as many as the newcomers' bound.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::size_t queued = 0;
    std::atomic<std::size_t> answers{0};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    int threads_done = 0;
    std::set<std::shared_ptr<Conn>> conns;     // on the HTTP thread only, as are the next two
    std::list<std::shared_ptr<Conn>> pending;  // the newcomers, oldest first
    std::size_t authenticated = 0;
    // Declared after what the coroutines it may still hold touch when they are destroyed.
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread accept_thread;
    std::thread http_thread;

    void thread_done() {
        {
            std::lock_guard hold(done_mutex);
            ++threads_done;
        }
        done_cv.notify_all();
    }
};

namespace {

using Impl = Endpoint::Impl;

void warn_connection_limit() {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        startup_report::warn(
            fmt::format("AI Control: more than {} connections at once; further ones are closed",
                        kMaxConnections));
}

void warn_pending_limit() {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        startup_report::warn(
            fmt::format("AI Control: more than {} connections waiting to show the token; the "
                        "oldest of them are closed",
                        kMaxPending));
}

void stop_waiting(Impl* s, Conn& c) {
    if (!c.waiting) return;
    s->pending.erase(*c.waiting);
    c.waiting.reset();
}

// Takes a newly accepted connection in as a newcomer, closing the oldest newcomer when there are
// as many as the bound: the newest is the likeliest to be an agent about to send its request.
void take_in(Impl* s, const std::shared_ptr<Conn>& c) {
    if (s->pending.size() >= kMaxPending) {
        warn_pending_limit();
        std::shared_ptr<Conn> oldest = s->pending.front();
        stop_waiting(s, *oldest);
        beast::error_code ec;
        oldest->stream.socket().close(ec);
    }
    c->token_deadline = std::chrono::steady_clock::now() + kTokenWait;
    s->pending.push_back(c);
    c->waiting = std::prev(s->pending.end());
}

// Answers a request on the long-running lane while the HTTP thread serves the others. The
// work never touches the endpoint itself: it holds the service and the answer, and wakes the
// waiting coroutine through the link, which the endpoint cuts before its loop goes away.
asio::awaitable<Response> route_off_thread(Impl* s, Request request) {
    auto timer =
        std::make_shared<asio::steady_timer>(s->ioc, asio::steady_timer::time_point::max());
    auto answer = std::make_shared<Response>();
    std::weak_ptr<asio::steady_timer> weak = timer;
    std::shared_ptr<Link> link = s->link;
    std::shared_ptr<McpService> service = s->parts.service;
    s->parts.run_long([link, weak, answer, service, request = std::move(request)]() mutable {
        try {
            *answer = route(*service, std::move(request));
        } catch (const std::exception& e) {
            *answer = text_response(500, e.what());
        }
        std::lock_guard hold(link->mutex);
        if (link->ioc)
            asio::post(*link->ioc, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
    });
    beast::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(*answer);
}

// What a long answer on the waiting lane hands to the connection's coroutine as it is made.
struct Pipe {
    std::mutex mutex;
    std::optional<std::pair<unsigned, Headers>> head;
    std::deque<std::string> pieces;
    bool done = false;
    Response answer;
    std::stop_source closed;
    bool watching = true;  // on the HTTP thread only
};

// One chunk of a chunked body, appended (a tool's answer can be megabytes: it is copied once).
void append_chunk(std::string& out, std::string_view data) {
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
}

// Raises the pipe's `closed` when the client ends the connection before the answer is whole. The
// socket is only peeked at: bytes of a next request stay for the next read.
void watch_for_close(std::shared_ptr<Conn> c, std::shared_ptr<Pipe> pipe) {
    const int fd = c->stream.socket().native_handle();
    c->stream.socket().async_wait(tcp::socket::wait_read, [pipe, fd](beast::error_code ec) {
        if (ec || !pipe->watching) return;
        pipe->watching = false;
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            pipe->closed.request_stop();
    });
}

// Answers a long request on the waiting lane and sends what it makes as it comes: the status and
// headers, then each piece as one chunk. Returns the whole answer when it did not stream (an
// error status, or the answer came whole); then nothing has been written yet.
asio::awaitable<std::optional<Response>> stream_off_thread(Impl* s, std::shared_ptr<Conn> c,
                                                           Request request, bool keep) {
    auto timer =
        std::make_shared<asio::steady_timer>(s->ioc, asio::steady_timer::time_point::max());
    auto pipe = std::make_shared<Pipe>();
    std::weak_ptr<asio::steady_timer> weak = timer;
    std::shared_ptr<Link> link = s->link;
    auto wake = [link, weak] {
        std::lock_guard hold(link->mutex);
        if (link->ioc)
            asio::post(*link->ioc, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
    };
    std::shared_ptr<McpService> service = s->parts.service;
    s->parts.run_long([pipe, wake, service, request = std::move(request)]() mutable {
        const Stream stream{.open =
                                [&](unsigned status, const Headers& headers) {
                                    {
                                        std::lock_guard hold(pipe->mutex);
                                        pipe->head.emplace(status, headers);
                                    }
                                    wake();
                                },
                            .piece =
                                [&](std::string piece) {
                                    {
                                        std::lock_guard hold(pipe->mutex);
                                        pipe->pieces.push_back(std::move(piece));
                                    }
                                    wake();
                                }};
        Response answer;
        try {
            answer = route_long(*service, std::move(request), pipe->closed.get_token(), stream);
        } catch (const std::exception& e) {
            answer = text_response(500, e.what());
        }
        {
            std::lock_guard hold(pipe->mutex);
            pipe->answer = std::move(answer);
            pipe->done = true;
        }
        wake();
    });
    watch_for_close(c, pipe);
    bool opened = false;
    std::optional<Response> whole;
    for (;;) {
        std::optional<std::pair<unsigned, Headers>> head;
        std::deque<std::string> pieces;
        bool done = false;
        {
            std::lock_guard hold(pipe->mutex);
            if (!opened && pipe->head) head = std::move(pipe->head);
            pieces.swap(pipe->pieces);
            done = pipe->done;
        }
        std::string out;
        if (head) {
            opened = true;
            out = fmt::format(
                "HTTP/1.1 {} {}\r\n", head->first,
                std::string_view(http::obsolete_reason(static_cast<http::status>(head->first))));
            for (const auto& [k, v] : head->second)
                out += fmt::format("{}: {}\r\n", k, v);
            out += "Transfer-Encoding: chunked\r\n";
            if (!keep) out += "Connection: close\r\n";
            out += "\r\n";
        }
        if (opened)
            for (const auto& p : pieces)
                if (!p.empty()) append_chunk(out, p);
        if (done && opened) out += "0\r\n\r\n";
        if (!out.empty()) {
            c->stream.expires_after(std::chrono::seconds(10));
            beast::error_code ec;
            co_await asio::async_write(c->stream, asio::buffer(out),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) pipe->closed.request_stop();
        }
        if (done) {
            std::lock_guard hold(pipe->mutex);
            if (!opened) whole = std::move(pipe->answer);
            break;
        }
        // A wake-up that came while the write ran is lost to the timer: look again first.
        if (head || !pieces.empty()) continue;
        beast::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pipe->watching = false;
    beast::error_code ec;
    c->stream.socket().cancel(ec);
    if (whole) co_return whole;
    if (pipe->closed.stop_requested()) throw beast::system_error(asio::error::connection_aborted);
    co_return std::nullopt;
}

asio::awaitable<void> session(Impl* s, std::shared_ptr<Conn> c) {
    struct Release {
        Impl* s;
        std::shared_ptr<Conn> c;
        ~Release() {
            stop_waiting(s, *c);
            if (c->authenticated) --s->authenticated;
            s->conns.erase(c);
        }
    } release{s, c};
    beast::flat_buffer buffer;
    try {
        for (;;) {
            if (s->cancelled.load()) break;
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
            parser.body_limit(mcp_protocol::kMaxMessageBytes);
            c->idle = true;
            // A newcomer's second runs from its accept, whatever it sends meanwhile.
            if (c->authenticated)
                c->stream.expires_after(std::chrono::seconds(10));
            else
                c->stream.expires_at(c->token_deadline);
            co_await http::async_read_header(c->stream, buffer, parser, asio::use_awaitable);
            c->idle = false;
            Headers headers;
            for (const auto& f : parser.get())
                headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            bool keep = parser.get().keep_alive();
            const unsigned version = parser.get().version();
            Response res;
            if (auto refused = require_token(s->parts.gate, headers)) {
                res = std::move(*refused);
                // The body was not read; the connection cannot carry another request. A
                // newcomer that was refused has had its chance.
                if (!parser.is_done() || !c->authenticated) keep = false;
            } else if (!c->authenticated && s->authenticated >= kMaxConnections) {
                warn_connection_limit();
                res = text_response(503, std::string(kTooManyText));
                keep = false;
            } else {
                if (!c->authenticated) {
                    stop_waiting(s, *c);
                    c->authenticated = true;
                    ++s->authenticated;
                }
                c->stream.expires_after(std::chrono::seconds(60));
                if (!parser.is_done())
                    co_await http::async_read(c->stream, buffer, parser, asio::use_awaitable);
                auto& req = parser.get();
                Request request{std::string(req.method_string()), std::string(req.target()),
                                std::move(headers), std::move(req.body())};
                if (s->parts.run_long && s->parts.service->runs_long(request) && version == 11) {
                    auto whole = co_await stream_off_thread(s, c, std::move(request),
                                                            keep && !s->cancelled.load());
                    if (!whole) {
                        if (!keep || s->cancelled.load()) break;
                        continue;
                    }
                    res = std::move(*whole);
                } else if (s->parts.run_long && s->parts.service->runs_long(request)) {
                    res = co_await route_off_thread(s, std::move(request));
                } else {
                    res = route(*s->parts.service, std::move(request));
                }
            }
            if (s->cancelled.load()) keep = false;
            http::response<http::string_body> out{static_cast<http::status>(res.status), version};
            for (const auto& [k, v] : res.headers)
                out.set(k, v);
            out.body() = std::move(res.body);
            out.keep_alive(keep);
            out.prepare_payload();
            c->stream.expires_after(std::chrono::seconds(10));
            co_await http::async_write(c->stream, out, asio::use_awaitable);
            if (!keep) break;
        }
    } catch (...) {
        // A closed, timed-out or malformed connection simply ends.
    }
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c->stream.socket().close(ec);
}

asio::awaitable<void> answer_refused(Impl* s, std::shared_ptr<beast::tcp_stream> stream,
                                     peer::Refusal r) {
    struct Permit {
        Impl* s;
        ~Permit() { s->answers.fetch_sub(1); }
    } permit{s};
    const std::string text = refusal_answer(r);
    stream->expires_after(std::chrono::milliseconds(500));
    try {
        co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable);
        beast::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!ec || ec == asio::error::not_connected) {
            std::array<char, 4096> scratch{};
            std::size_t total = 0;
            while (total < 65536)
                total +=
                    co_await stream->async_read_some(asio::buffer(scratch), asio::use_awaitable);
        }
    } catch (...) {
        // The end of the stream, an error or the 500 ms limit: the answer is over.
    }
    beast::error_code ec;
    stream->socket().close(ec);
}

peer::Address address_of(const sockaddr_in& a) {
    peer::Address out;
    std::memcpy(out.ip.data(), &a.sin_addr.s_addr, 4);
    out.port = ntohs(a.sin_port);
    return out;
}

void accept_loop(Impl* s) {
    std::array<pollfd, 2> fds{pollfd{s->parts.listen_fd, POLLIN, 0}, pollfd{s->wake_fd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        sockaddr_storage peer_addr{};
        socklen_t peer_len = sizeof(peer_addr);
        const int fd = ::accept4(s->parts.listen_fd, reinterpret_cast<sockaddr*>(&peer_addr),
                                 &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == ECONNREFUSED ||
                e == ECONNRESET || e == EPROTO)
                continue;
            // Out of descriptors or memory: wait a second (or for the cancel) and try again.
            pollfd wake{s->wake_fd, POLLIN, 0};
            if (::poll(&wake, 1, 1000) > 0) break;
            continue;
        }
        sockaddr_storage local_addr{};
        socklen_t local_len = sizeof(local_addr);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_addr), &local_len) != 0) {
            ::close(fd);
            continue;
        }
        std::optional<peer::Refusal> refusal = peer::Refusal::OwnerUnknown;
        if (local_addr.ss_family == AF_INET && peer_addr.ss_family == AF_INET) {
            refusal = peer::check_owner(address_of(reinterpret_cast<sockaddr_in&>(local_addr)),
                                        address_of(reinterpret_cast<sockaddr_in&>(peer_addr)));
        }
        if (!refusal) {
            {
                // The HTTP thread takes connections in far faster than they come; while it is
                // busy, the next ones wait in the listen queue rather than as descriptors here.
                std::unique_lock hold(s->queue_mutex);
                s->queue_cv.wait(hold,
                                 [s] { return s->queued < kMaxPending || s->cancelled.load(); });
                if (s->cancelled.load()) {
                    ::close(fd);
                    break;
                }
                ++s->queued;
            }
            asio::post(s->ioc, [s, fd] {
                {
                    std::lock_guard hold(s->queue_mutex);
                    --s->queued;
                }
                s->queue_cv.notify_all();
                tcp::socket sock(s->ioc);
                beast::error_code ec;
                sock.assign(tcp::v4(), fd, ec);
                if (ec) {
                    ::close(fd);
                    return;
                }
                // A streamed answer goes out in several small writes (head, pieces, end): with
                // Nagle's rule each waited for the client's delayed acknowledgement.
                sock.set_option(tcp::no_delay(true), ec);
                auto c = std::make_shared<Conn>(std::move(sock));
                s->conns.insert(c);
                take_in(s, c);
                asio::co_spawn(s->ioc, session(s, c), asio::detached);
            });
            continue;
        }
        if (s->parts.refusals->note(*refusal))
            startup_report::warn(
                fmt::format("AI Control: refused a connection ({}); further refusals are "
                            "counted in the Monitor",
                            peer::log_name(*refusal)));
        std::size_t in_flight = s->answers.load();
        bool permit = false;
        while (in_flight < kAnswerPermits) {
            if (s->answers.compare_exchange_weak(in_flight, in_flight + 1)) {
                permit = true;
                break;
            }
        }
        if (!permit) {
            ::close(fd);
            continue;
        }
        const peer::Refusal why = *refusal;
        asio::post(s->ioc, [s, fd, why] {
            tcp::socket sock(s->ioc);
            beast::error_code ec;
            sock.assign(tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                s->answers.fetch_sub(1);
                return;
            }
            auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
            asio::co_spawn(s->ioc, answer_refused(s, stream, why), asio::detached);
        });
    }
    ::close(s->parts.listen_fd);
    s->parts.listen_fd = -1;
    // Only now may the HTTP thread run out of work: nothing more will be posted.
    asio::post(s->ioc, [s] { s->work.reset(); });
}

}  // namespace

Result<std::shared_ptr<Endpoint>> Endpoint::start(Parts parts) {
    auto impl = std::make_shared<Impl>();
    impl->parts = std::move(parts);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) {
        ::close(impl->parts.listen_fd);
        return std::unexpected(Error::from_errno("creating the endpoint's wake-up", errno));
    }
    impl->work.emplace(asio::make_work_guard(impl->ioc));
    impl->link->ioc = &impl->ioc;
    Impl* s = impl.get();
    auto http = threads::spawn("ai-control-http", [s] {
        s->ioc.run();
        s->thread_done();
    });
    if (!http) {
        ::close(impl->parts.listen_fd);
        ::close(impl->wake_fd);
        return std::unexpected(http.error());
    }
    impl->http_thread = std::move(*http);
    auto accept = threads::spawn("ai-control-accept", [s] {
        accept_loop(s);
        s->thread_done();
    });
    if (!accept) {
        ::close(impl->parts.listen_fd);
        impl->work.reset();
        impl->ioc.stop();
        impl->http_thread.join();
        ::close(impl->wake_fd);
        return std::unexpected(accept.error());
    }
    impl->accept_thread = std::move(*accept);
    return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

void Endpoint::cancel() {
    Impl* s = impl_.get();
    if (s->cancelled.exchange(true)) return;
    // Taken and let go, so that an accept thread between its check and its wait sees the flag.
    { std::lock_guard hold(s->queue_mutex); }
    s->queue_cv.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(s->wake_fd, &one, sizeof(one));
    // Connections waiting for their next request end now; busy ones finish their exchange.
    asio::post(s->ioc, [s] {
        for (const auto& c : s->conns) {
            if (!c->idle) continue;
            beast::error_code ec;
            c->stream.socket().close(ec);
        }
    });
}

bool Endpoint::finished() const {
    std::lock_guard hold(impl_->done_mutex);
    return impl_->threads_done == 2;
}

bool Endpoint::wait_finished(clock::Clock& clock, std::chrono::milliseconds limit) {
    std::unique_lock hold(impl_->done_mutex);
    return clock.wait_for(impl_->done_cv, hold, limit, [&] { return impl_->threads_done == 2; });
}

void Endpoint::abort() {
    cancel();
    impl_->ioc.stop();
}

Endpoint::~Endpoint() {
    cancel();
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    if (!finished()) {
        // Give open exchanges no more time than the owner already did.
        impl_->ioc.stop();
    }
    if (impl_->http_thread.joinable()) impl_->http_thread.join();
    {
        std::lock_guard hold(impl_->link->mutex);
        impl_->link->ioc = nullptr;
    }
    // The open connections' sockets belong to the loop: they close now, while it still exists
    // (the set itself outlives the loop, which destroys the coroutines that erase from it).
    for (const auto& c : impl_->pending)
        c->waiting.reset();
    impl_->pending.clear();
    impl_->conns.clear();
    ::close(impl_->wake_fd);
}

}  // namespace klv::ai_control::server
