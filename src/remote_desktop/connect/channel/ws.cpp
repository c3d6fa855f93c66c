#include "remote_desktop/connect/channel/ws.hpp"

#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "account/http/http.hpp"
#include "base/threads.hpp"
#include "remote_desktop/connect/channel/transport.hpp"

namespace klv::remote_connect::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

class IoThread {
  public:
    IoThread() : guard_(asio::make_work_guard(io_)) {
        auto t = threads::spawn("connect-io", [this] {
            io_.run();
            std::lock_guard lock(mutex_);
            ran_out_ = true;
            cv_.notify_all();
        });
        if (t) thread_ = std::move(*t);
    }
    ~IoThread() { stop(); }
    // Lets the connections still closing finish (so that nothing they hold is left behind),
    // then stops whatever remains.
    void stop() {
        std::unique_lock lock(mutex_);
        if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
        guard_.reset();
        if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return ran_out_; })) io_.stop();
        lock.unlock();
        thread_.join();
    }
    asio::io_context& io() { return io_; }
    bool running() const { return thread_.joinable() && !io_.stopped(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ran_out_ = false;
};

IoThread& io_thread() {
    static IoThread thread;
    return thread;
}

// One TLS client context, made again only when the trust roots change (tests install their own
// CA); connections keep the one they were made with.
std::shared_ptr<ssl::context> tls_context(Status& status) {
    static std::mutex mutex;
    static std::shared_ptr<ssl::context> context;
    static std::optional<std::string> roots_of_context;
    static bool made = false;
    std::lock_guard lock(mutex);
    auto roots = http::trust_roots_pem();
    if (made && roots == roots_of_context) return context;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (roots)
        ctx->add_certificate_authority(asio::buffer(*roots), ec);
    else
        ctx->set_default_verify_paths(ec);
    if (ec) {
        status = std::unexpected(Error::from_error_code("could not load the trust roots", ec));
        return nullptr;
    }
    context = ctx;
    roots_of_context = roots;
    made = true;
    return context;
}

bool is_ip_literal(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class BeastConnection final : public Connection,
                              public std::enable_shared_from_this<BeastConnection> {
  public:
    BeastConnection(asio::io_context& io, std::shared_ptr<ssl::context> ctx)
        : io_(io),
          ctx_(std::move(ctx)),
          ws_(io.get_executor(), *ctx_),
          resolver_(io),
          timer_(io),
          close_timer_(io) {}

    Status open(const std::string& host, std::uint16_t port, const std::string& target,
                const Options& options) {
        options_ = options;
        options_.opening = nullptr;
        auto done = std::make_shared<std::promise<Status>>();
        auto finished = done->get_future();
        auto self = shared_from_this();
        asio::post(ws_.get_executor(), [self, host, port, target, done] {
            self->start_open(host, port, target, done);
        });
        return wait(finished);
    }

    Result<std::optional<Message>> read(std::optional<Deadline> deadline) override {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !inbox_.empty() || ended_ || aborted_reads_; };
        if (deadline) {
            if (!cv_.wait_until(lock, *deadline, ready))
                return std::unexpected(Error("the relay's wait ran out",
                                             std::string(transport::kTimedOutDomain), ETIMEDOUT));
        } else {
            cv_.wait(lock, ready);
        }
        if (aborted_reads_ && inbox_.empty()) return std::optional<Message>();
        if (inbox_.empty()) {
            if (end_error_) return std::unexpected(*end_error_);
            return std::optional<Message>();
        }
        Message m = std::move(inbox_.front());
        inbox_.pop_front();
        if (paused_ && inbox_.size() < 2 && !ended_) {
            paused_ = false;
            auto self = shared_from_this();
            asio::post(ws_.get_executor(), [self] { self->read_next(); });
        }
        return std::optional<Message>(std::move(m));
    }

    Status write(std::span<const std::uint8_t> payload, bool binary) override {
        auto done = std::make_shared<std::promise<Status>>();
        auto finished = done->get_future();
        auto self = shared_from_this();
        asio::post(ws_.get_executor(), [self, payload, binary, done] {
            if (self->gone_) {
                done->set_value(fail("the relay connection is closed"));
                return;
            }
            self->ws_.binary(binary);
            self->ws_.async_write(asio::buffer(payload.data(), payload.size()),
                                  [self, done](beast::error_code ec, std::size_t) {
                                      if (ec)
                                          done->set_value(std::unexpected(Error::from_error_code(
                                              "could not write to the relay", ec)));
                                      else
                                          done->set_value({});
                                  });
        });
        return wait(finished);
    }

    void close_gracefully() override {
        auto self = shared_from_this();
        asio::post(ws_.get_executor(), [self] {
            if (self->gone_ || self->closing_) return;
            self->closing_ = true;
            self->ws_.async_close(websocket::close_code::normal,
                                  [self](beast::error_code) { self->arm_close_timer(); });
        });
    }

    void abort() override {
        {
            std::lock_guard lock(mutex_);
            aborted_reads_ = true;
        }
        cv_.notify_all();
        auto self = shared_from_this();
        asio::post(ws_.get_executor(), [self] {
            self->resolver_.cancel();
            self->drop_socket();
            self->cancel_open();
        });
    }

    void abort_reads() override {
        {
            std::lock_guard lock(mutex_);
            aborted_reads_ = true;
        }
        cv_.notify_all();
    }

    std::optional<int> close_code() const override {
        std::lock_guard lock(mutex_);
        return close_code_;
    }

    Status ping() override {
        auto done = std::make_shared<std::promise<Status>>();
        auto finished = done->get_future();
        auto self = shared_from_this();
        asio::post(ws_.get_executor(), [self, done] {
            if (self->gone_ || self->closing_) {
                done->set_value(fail("the connection is closed"));
                return;
            }
            self->ws_.async_ping({}, [self, done](beast::error_code ec) {
                if (ec)
                    done->set_value(
                        std::unexpected(Error::from_error_code("could not send a ping", ec)));
                else
                    done->set_value({});
            });
        });
        return wait(finished);
    }

    std::chrono::steady_clock::time_point last_heard() const override {
        std::lock_guard lock(mutex_);
        return last_heard_;
    }

  private:
    // A handler dropped unrun (the I/O thread stopped at exit) breaks its promise.
    static Status wait(std::future<Status>& finished) {
        try {
            return finished.get();
        } catch (const std::future_error&) {
            return fail("the Connect I/O thread stopped");
        }
    }

    void start_open(const std::string& host, std::uint16_t port, const std::string& target,
                    std::shared_ptr<std::promise<Status>> done) {
        auto self = shared_from_this();
        done_ = std::move(done);
        if (gone_) return cancel_open();
        timer_.expires_after(options_.limit);
        timer_.async_wait([self](beast::error_code ec) {
            if (ec || self->done_ == nullptr) return;
            self->timed_out_ = true;
            self->resolver_.cancel();
            self->drop_socket();
        });
        host_ = host;
        host_header_ = port == 443 ? host : fmt::format("{}:{}", host, port);
        target_ = target;
        std::string bare = host;
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
            bare = bare.substr(1, bare.size() - 2);
        bare_host_ = bare;
        resolver_.async_resolve(bare, std::to_string(port),
                                [self](beast::error_code ec, tcp::resolver::results_type r) {
                                    if (ec)
                                        return self->finish_open(ec, "could not resolve the relay");
                                    self->on_resolved(r);
                                });
    }

    void on_resolved(const tcp::resolver::results_type& results) {
        if (gone_) return cancel_open();
        auto self = shared_from_this();
        beast::get_lowest_layer(ws_).async_connect(results, [self](beast::error_code ec,
                                                                   const tcp::endpoint&) {
            if (ec) return self->finish_open(ec, "could not connect to the relay");
            beast::error_code nodelay_ec;
            beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), nodelay_ec);
            if (nodelay_ec)
                return self->finish_open(nodelay_ec, "could not turn off Nagle's algorithm");
            self->on_connected();
        });
    }

    void on_connected() {
        if (gone_) return cancel_open();
        auto self = shared_from_this();
        SSL* native = ws_.next_layer().native_handle();
        if (!is_ip_literal(bare_host_)) SSL_set_tlsext_host_name(native, bare_host_.c_str());
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(bare_host_));
        ws_.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
            if (ec) return self->finish_open(ec, "the relay's TLS handshake failed");
            self->on_tls();
        });
    }

    void on_tls() {
        if (gone_) return cancel_open();
        auto self = shared_from_this();
        // Checked by the read loop itself (see read_next).
        ws_.read_message_max(0);
        ws_.write_buffer_bytes(options_.write_buffer);
        ws_.auto_fragment(true);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        auto headers = options_.headers;
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers)
                req.set(name, value);
        }));
        // The stream keeps this callback: it holds no reference to us, or we would never go.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            std::lock_guard lock(mutex_);
            last_heard_ = std::chrono::steady_clock::now();
            if (kind == websocket::frame_type::close)
                close_code_ = static_cast<int>(ws_.reason().code);
        });
        ws_.async_handshake(upgrade_, host_header_, target_, [self](beast::error_code ec) {
            if (ec == websocket::error::upgrade_declined) {
                // The status is what callers tell apart (a refused bearer from anything else).
                const int status = static_cast<int>(self->upgrade_.result_int());
                self->upgrade_status_ = status;
            }
            if (ec) return self->finish_open(ec, "the relay refused the WebSocket upgrade");
            self->finish_open({}, "");
            self->read_next();
        });
    }

    // An abort while opening: the caller's wait ends now, whatever step was under way.
    void cancel_open() {
        if (done_ == nullptr) return;
        timer_.cancel();
        std::exchange(done_, nullptr)->set_value(fail("the connection was cancelled"));
    }

    void finish_open(beast::error_code ec, const char* what) {
        if (done_ == nullptr) return;
        timer_.cancel();
        auto done = std::exchange(done_, nullptr);
        if (timed_out_)
            done->set_value(fail(options_.timeout_message));
        else if (ec && upgrade_status_)
            done->set_value(
                std::unexpected(Error(fmt::format("{} (HTTP {})", ec.message(), *upgrade_status_),
                                      std::string(kUpgradeStatusDomain), *upgrade_status_)
                                    .context(what)));
        else if (ec)
            done->set_value(std::unexpected(Error::from_error_code(what, ec)));
        else
            done->set_value({});
    }

    // Frames are read piece by piece and the message's size is checked as it grows, so that a
    // message above the limit is refused before it is held whole.
    void read_next() {
        if (gone_) return;
        auto self = shared_from_this();
        ws_.async_read_some(buffer_, 64 * 1024,
                            [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        bool more = false;
        bool too_big = false;
        {
            std::lock_guard lock(mutex_);
            if (!ec) last_heard_ = std::chrono::steady_clock::now();
            if (!ec && buffer_.size() > options_.max_message) {
                ec = websocket::error::message_too_big;
                too_big = true;
            }
            if (ec) {
                ended_ = true;
                const bool clean =
                    !too_big && (ec == websocket::error::closed || ec == asio::error::eof ||
                                 ec == ssl::error::stream_truncated ||
                                 ec == asio::error::operation_aborted || gone_ || closing_);
                if (!clean)
                    end_error_ = Error::from_error_code("could not read from the relay", ec);
            } else if (!ws_.is_message_done()) {
                more = true;
            } else {
                Message m;
                m.binary = ws_.got_binary();
                const auto data = buffer_.data();
                const auto* p = static_cast<const std::uint8_t*>(data.data());
                m.payload.assign(p, p + data.size());
                buffer_.consume(buffer_.size());
                inbox_.push_back(std::move(m));
                more = inbox_.size() < 2;
                paused_ = !more;
            }
        }
        cv_.notify_all();
        if (too_big) drop_socket();
        if (more) read_next();
    }

    void arm_close_timer() {
        auto self = shared_from_this();
        close_timer_.expires_after(std::chrono::milliseconds(500));
        close_timer_.async_wait([self](beast::error_code) { self->drop_socket(); });
    }

    void drop_socket() {
        gone_ = true;
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    asio::io_context& io_;
    std::shared_ptr<ssl::context> ctx_;
    Stream ws_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    asio::steady_timer close_timer_;
    Options options_;
    std::string host_, bare_host_, host_header_, target_;
    std::shared_ptr<std::promise<Status>> done_;
    bool timed_out_ = false;
    bool closing_ = false;
    bool gone_ = false;
    beast::flat_buffer buffer_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> inbox_;
    bool paused_ = false;
    bool ended_ = false;
    bool aborted_reads_ = false;
    std::optional<Error> end_error_;
    std::optional<int> close_code_;
    std::chrono::steady_clock::time_point last_heard_ = std::chrono::steady_clock::now();
    websocket::response_type upgrade_;
    std::optional<int> upgrade_status_;
};

}  // namespace

Result<std::shared_ptr<Connection>> connect(const std::string& host, std::uint16_t port,
                                            const std::string& target, const Options& options) {
    Status roots_status;
    auto ctx = tls_context(roots_status);
    if (!ctx) return std::unexpected(roots_status.error());
    auto& thread = io_thread();
    if (!thread.running()) return fail("the Connect I/O thread is not running");
    auto c = std::make_shared<BeastConnection>(thread.io(), std::move(ctx));
    if (options.opening && !options.opening(c)) {
        c->abort();
        return fail("the connection was cancelled");
    }
    auto opened = c->open(host, port, target, options);
    if (!opened) {
        c->abort();
        return std::unexpected(std::move(opened.error()));
    }
    return std::shared_ptr<Connection>(std::move(c));
}

void stop() {
    io_thread().stop();
}

}  // namespace klv::remote_connect::ws
