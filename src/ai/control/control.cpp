#include "ai/control/control.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ai/control/claude_code.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/writer.hpp"
#include "base/threads.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::ai_control {

namespace {

std::mutex& testing_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<std::uint16_t>>& fallback_override() {
    static std::optional<std::vector<std::uint16_t>> ports;
    return ports;
}
int& bind_failure() {
    static int error = 0;
    return error;
}
std::optional<std::uint16_t>& bind_failure_port() {
    static std::optional<std::uint16_t> port;
    return port;
}

std::vector<std::uint16_t> fallback_ports() {
    std::lock_guard hold(testing_mutex());
    return fallback_override().value_or(std::vector<std::uint16_t>{27821, 37821, 17821, 0});
}

std::optional<int> injected_bind_failure(std::uint16_t port) {
    std::lock_guard hold(testing_mutex());
    if (bind_failure() == 0) return std::nullopt;
    if (bind_failure_port() && *bind_failure_port() != port) return std::nullopt;
    return bind_failure();
}

std::string timeout_text(std::chrono::milliseconds limit) {
    return fmt::format(
        "The OS keyring did not respond within {} seconds; it may be waiting to be unlocked.",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

std::string listen_error(std::uint16_t port, int error) {
    if (error == EADDRINUSE)
        return fmt::format(
            "Port {} is used by another program (or another Kelvantrim window). Retrying\u2026",
            port);
    return fmt::format("could not listen on 127.0.0.1:{}: {}", port, std::strerror(error));
}

AiControl::AiControl(Options options)
    : folder_(std::move(options.data_folder)),
      notifier_(std::move(options.notifier)),
      clock_(options.clock != nullptr ? options.clock : &clock::system()),
      runtime_(options.runtime != nullptr ? options.runtime : &dispatch::Runtime::shared()),
      key_loader_(options.key_loader ? std::move(options.key_loader)
                                     : KeyLoader(config::permissions_key)),
      token_loader_(options.token_loader ? std::move(options.token_loader)
                                         : TokenLoader(config::ensure_token)),
      key_timeout_(options.key_timeout),
      session_exited_(std::move(options.session_exited)),
      config_(config::load(folder_, std::nullopt)),
      service_(server::stand_in()),
      approvals_(*clock_) {}

std::shared_ptr<AiControl> AiControl::create(Options options) {
    std::shared_ptr<AiControl> made(new AiControl(std::move(options)));
    claude_code::remove_headers_files_except(made->folder_, std::nullopt);
    return made;
}

AiControl::~AiControl() {
    listen_generation_.fetch_add(1);
    retry_cv_.notify_all();
    std::optional<RunningServer> rs;
    {
        std::lock_guard hold(running_mutex_);
        rs = std::move(running_);
    }
    if (rs) rs->endpoint->abort();
}

void AiControl::emit(std::string_view name, std::string json) const {
    if (notifier_.emit) notifier_.emit(name, std::move(json));
}

approval::Hooks AiControl::approval_hooks() const {
    return {notifier_.emit, notifier_.attention};
}

// ---- secrets ---------------------------------------------------------------------------------

template <class T>
Outcome<T> AiControl::wait_on_keyring(std::function<Outcome<T>()> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Outcome<T>> result;
    };
    auto shared = std::make_shared<Shared>();
    runtime_->post_waiting([shared, work = std::move(work)] {
        Outcome<T> r = [&]() -> Outcome<T> {
            try {
                return work();
            } catch (const std::exception& e) {
                return std::unexpected(DomainError::internal(e));
            }
        }();
        {
            std::lock_guard hold(shared->mutex);
            shared->result = std::move(r);
        }
        shared->cv.notify_all();
    });
    std::unique_lock hold(shared->mutex);
    if (!clock_->wait_for(shared->cv, hold, key_timeout_,
                          [&] { return shared->result.has_value(); }))
        return std::unexpected(DomainError::remote(timeout_text(key_timeout_)));
    return std::move(*shared->result);
}

std::optional<std::vector<std::uint8_t>> AiControl::cached_key() const {
    std::lock_guard hold(key_mutex_);
    return key_;
}

Outcome<std::vector<std::uint8_t>> AiControl::trusted_key() {
    if (auto k = cached_key()) return *k;
    auto loaded = key_loader_();
    if (!loaded) return std::unexpected(loaded.error());
    return adopt_key(std::move(*loaded));
}

Outcome<std::vector<std::uint8_t>> AiControl::trusted_key_async() {
    if (auto k = cached_key()) return *k;
    auto loaded = wait_on_keyring<std::vector<std::uint8_t>>(key_loader_);
    if (!loaded) return std::unexpected(loaded.error());
    return adopt_key(std::move(*loaded));
}

std::vector<std::uint8_t> AiControl::adopt_key(std::vector<std::uint8_t> key) {
    std::lock_guard hold(key_mutex_);
    if (key_) return *key_;
    const AiConfig keyed = config::load(folder_, key);
    {
        std::lock_guard cfg(config_mutex_);
        config_.permissions = keyed.permissions;
    }
    key_ = std::move(key);
    return *key_;
}

Outcome<void> AiControl::set_permissions(const Permissions& permissions) {
    auto key = trusted_key_async();
    if (!key) return std::unexpected(key.error());
    std::lock_guard life(lifecycle_);
    AiConfig next = config();
    next.permissions = permissions;
    if (auto saved = config::save(folder_, next, *key); !saved) return saved;
    std::lock_guard cfg(config_mutex_);
    config_.permissions = permissions;
    return {};
}

Outcome<std::optional<std::string>> AiControl::token() {
    std::lock_guard loaded(token_loaded_mutex_);
    if (!token_loaded_) {
        auto stored = config::stored_token();
        if (!stored) return std::unexpected(stored.error());
        {
            std::unique_lock slot(token_->mutex);
            token_->token = *stored;
        }
        token_loaded_ = true;
    }
    std::shared_lock slot(token_->mutex);
    return token_->token;
}

void AiControl::set_token(std::string token) {
    {
        std::unique_lock slot(token_->mutex);
        token_->token = std::move(token);
    }
    std::lock_guard loaded(token_loaded_mutex_);
    token_loaded_ = true;
}

Outcome<void> AiControl::regenerate_token() {
    {
        // A switch-on making the first token at the same moment must not leave the keyring and
        // the cache with two different ones.
        std::lock_guard generating(config::generating());
        auto fresh = config::rotate_token();
        if (!fresh) return std::unexpected(fresh.error());
        set_token(std::move(*fresh));
    }
    const AiConfig cfg = config();
    if (cfg.enabled) {
        // The entry in Claude Code stays as it is; only the file its helper reads changes.
        if (listening_port() == std::optional<std::uint16_t>(cfg.port)) {
            if (auto t = token(); t && *t) {
                std::optional<std::string> held = std::move(**t);
                const vault_crypto::WipeOnExit wipe(held);
                if (auto written = claude_code::write_headers_file(folder_, cfg.port, *held);
                    !written)
                    startup_report::warn("AI Control: " + written.error());
            }
        }
        sync_claude_code();
    }
    return {};
}

// ---- lifecycle -------------------------------------------------------------------------------

void AiControl::start_up() {
    if (auto key = trusted_key(); !key)
        startup_report::warn(std::string(kKeyWarning) + key.error().message());
    const std::string token_error = "could not read the AI Control token from the OS keyring: ";
    auto cached = token();
    if (!cached) {
        set_error(token_error + cached.error().message());
        return;
    }
    if (!*cached || (*cached)->empty()) {
        auto made = token_loader_();
        if (!made) {
            set_error(token_error + made.error().message());
            return;
        }
        set_token(std::move(*made));
    }
    {
        std::lock_guard life(lifecycle_);
        start_with_retry();
    }
    sync_claude_code();
    announce_status();
}

std::expected<std::uint16_t, int> AiControl::try_listen_on(std::uint16_t port) {
    if (auto injected = injected_bind_failure(port)) return std::unexpected(*injected);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(e);
    }
    const std::uint16_t bound = ntohs(addr.sin_port);
    std::shared_ptr<server::McpService> service;
    {
        std::lock_guard hold(service_mutex_);
        service = service_;
    }
    auto endpoint =
        server::Endpoint::start({.listen_fd = fd,
                                 .gate = {token_, last_seen_, clock_},
                                 .refusals = refusals_,
                                 .service = std::move(service),
                                 .run_long = [runtime = runtime_](std::function<void()> work) {
                                     runtime->post_waiting(std::move(work));
                                 }});
    if (!endpoint) return std::unexpected(EAGAIN);
    {
        std::lock_guard hold(running_mutex_);
        running_ = RunningServer{std::move(*endpoint), bound};
    }
    set_error(std::nullopt);
    return bound;
}

void AiControl::start_with_retry() {
    const std::uint16_t configured = config().port;
    auto result = try_listen_on(configured);
    for (int retries = 0; !result && result.error() == EADDRINUSE && retries < 20; ++retries) {
        clock_->sleep_for(std::chrono::milliseconds(100));
        result = try_listen_on(configured);
    }
    if (result) return;
    const int error = result.error();
    if (error == EADDRINUSE) {
        for (std::uint16_t fallback : fallback_ports()) {
            if (fallback == configured) continue;
            auto bound = try_listen_on(fallback);
            if (!bound) continue;
            AiConfig moved = config();
            moved.port = *bound;
            if (auto saved = config::save_switch(folder_, moved, cached_key()); !saved)
                startup_report::warn(
                    fmt::format("AI Control: could not save the fallback port {}: {}", *bound,
                                saved.error().message()));
            {
                std::lock_guard hold(config_mutex_);
                config_.port = *bound;
            }
            {
                std::lock_guard hold(moved_mutex_);
                if (!moved_from_) moved_from_ = configured;
            }
            startup_report::info(fmt::format(
                "AI Control: port {} is unavailable, listening on {} instead", configured, *bound));
            sync_claude_code();
            return;
        }
    }
    set_error(listen_error(configured, error));
    if (error == EADDRINUSE) retry_when_port_frees(listen_generation_.load());
}

void AiControl::retry_when_port_frees(std::uint64_t generation) {
    std::weak_ptr<AiControl> weak = weak_from_this();
    runtime_->post_waiting([weak, generation] {
        for (;;) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::unique_lock hold(self->retry_mutex_);
                if (self->clock_->wait_for(self->retry_cv_, hold, std::chrono::seconds(5), [&] {
                        return self->listen_generation_.load() != generation;
                    }))
                    return;
            }
            std::lock_guard life(self->lifecycle_);
            const AiConfig cfg = self->config();
            if (self->listen_generation_.load() != generation || !cfg.enabled ||
                self->listening_port())
                return;
            auto bound = self->try_listen_on(cfg.port);
            if (bound) {
                startup_report::info("AI Control: the port is free again, listening");
                self->sync_claude_code();
                self->announce_status();
                return;
            }
            if (bound.error() == EADDRINUSE) continue;
            self->set_error(listen_error(cfg.port, bound.error()));
            self->announce_status();
            return;
        }
    });
}

std::shared_ptr<server::Endpoint> AiControl::detach_endpoint() {
    {
        std::lock_guard hold(retry_mutex_);
        listen_generation_.fetch_add(1);
    }
    retry_cv_.notify_all();
    std::optional<RunningServer> rs;
    {
        std::lock_guard hold(running_mutex_);
        rs = std::move(running_);
        running_.reset();
    }
    if (!rs) return nullptr;
    rs->endpoint->cancel();
    return rs->endpoint;
}

void AiControl::finish_endpoint(const std::shared_ptr<server::Endpoint>& endpoint) {
    if (endpoint && !endpoint->wait_finished(*clock_, std::chrono::seconds(3))) endpoint->abort();
}

void AiControl::stop() {
    finish_endpoint(detach_endpoint());
}

std::optional<std::uint16_t> AiControl::listening_port() const {
    std::lock_guard hold(running_mutex_);
    if (running_ && !running_->endpoint->finished()) return running_->port;
    return std::nullopt;
}

Outcome<void> AiControl::configure(bool enabled, std::optional<std::uint32_t> port) {
    if (port) {
        if (auto ok = config::validate_port(*port); !ok) return ok;
    }
    std::optional<std::vector<std::uint8_t>> key;
    if (enabled) {
        bool loaded = false;
        {
            std::lock_guard hold(token_loaded_mutex_);
            loaded = token_loaded_;
        }
        bool have = false;
        {
            std::shared_lock slot(token_->mutex);
            have = token_->token && !token_->token->empty();
        }
        if (!loaded || !have) {
            auto made = wait_on_keyring<std::string>(token_loader_);
            if (!made) return std::unexpected(made.error());
            set_token(std::move(*made));
        }
        if (auto k = trusted_key_async(); k)
            key = std::move(*k);
        else
            startup_report::warn(std::string(kKeyWarning) + k.error().message());
    }
    std::lock_guard life(lifecycle_);
    const AiConfig old = config();
    const std::uint32_t wanted = port.value_or(old.port);
    if (auto ok = config::validate_port(wanted); !ok) return ok;
    const auto new_port = static_cast<std::uint16_t>(wanted);
    if (!enabled) return turn_off(new_port);
    AiConfig next = old;
    next.enabled = true;
    next.port = new_port;
    if (auto saved = config::save_switch(folder_, next, key); !saved) return saved;
    {
        std::lock_guard hold(config_mutex_);
        config_.enabled = true;
        config_.port = new_port;
    }
    const bool changed = !old.enabled || old.port != new_port;
    if (changed || !listening_port()) {
        stop();
        start_with_retry();
    }
    bool registered = false;
    {
        std::lock_guard hold(registration_mutex_);
        registered = registration_state_ && registration_state_->state == "registered";
    }
    if (changed || !registered) sync_claude_code();
    announce_status();
    return {};
}

Outcome<void> AiControl::turn_off(std::uint16_t port) {
    // The endpoint takes no new request from here on, but a call waiting for the operator is an
    // exchange still running: it ends only once declined below, so the wait for the endpoint
    // comes after that, or switching off would sit out the whole grace for nothing.
    const auto endpoint = detach_endpoint();
    // The switch goes off before the waiting calls are declined and halted, so that their gate
    // tells their agents why they ended.
    AiConfig old;
    AiConfig next;
    {
        std::lock_guard hold(config_mutex_);
        old = config_;
        config_.enabled = false;
        config_.port = port;
        next = config_;
    }
    end_full_access("AI Control turned off");
    approvals_.decline_all();
    halt_all();
    finish_endpoint(endpoint);
    set_error(std::nullopt);
    {
        std::lock_guard hold(client_mutex_);
        client_.reset();
    }
    {
        std::lock_guard hold(moved_mutex_);
        moved_from_.reset();
    }
    last_seen_->store(0);
    claude_code::remove_headers_files_except(folder_, std::nullopt);
    auto saved = config::save_switch(folder_, next, cached_key());
    if (old.enabled || old.port != port) sync_claude_code();
    announce_status();
    return saved;
}

void AiControl::halt_all() {
    std::stop_source old;
    {
        std::lock_guard hold(halt_mutex_);
        old = std::exchange(halt_, std::stop_source());
        pending_lines_.clear();
    }
    old.request_stop();
}

std::stop_token AiControl::halt_token() const {
    std::lock_guard hold(halt_mutex_);
    return halt_.get_token();
}

void AiControl::set_error(std::optional<std::string> text) {
    if (text) startup_report::warn("AI Control: " + *text);
    std::lock_guard hold(error_mutex_);
    error_ = std::move(text);
}

AiControlStatus AiControl::status() const {
    const AiConfig cfg = config();
    AiControlStatus s;
    s.enabled = cfg.enabled;
    s.port = cfg.port;
    s.running = listening_port().has_value();
    s.url = fmt::format("http://127.0.0.1:{}/mcp", cfg.port);
    {
        std::lock_guard hold(error_mutex_);
        s.error = error_;
    }
    if (cfg.enabled) {
        {
            std::lock_guard hold(registration_mutex_);
            s.claude_code = registration_state_;
        }
        std::lock_guard hold(moved_mutex_);
        s.moved_from_port = moved_from_;
    }
    return s;
}

void AiControl::announce_status() {
    emit("ai-control://status", records::write(status()));
}

void AiControl::sync_claude_code() {
    const std::uint64_t generation = registration_generation_.fetch_add(1) + 1;
    std::function<void(std::uint64_t)> pass;
    {
        std::lock_guard hold(registration_mutex_);
        registration_state_.reset();
        pass = registration_;
    }
    if (pass) pass(generation);
}

void AiControl::set_registration(std::function<void(std::uint64_t)> pass) {
    std::lock_guard hold(registration_mutex_);
    registration_ = std::move(pass);
}

bool AiControl::publish_registration(std::uint64_t generation, ClaudeCodeStatus status) {
    {
        std::lock_guard hold(registration_mutex_);
        if (registration_generation_.load() != generation) return false;
        registration_state_ = std::move(status);
    }
    announce_status();
    return true;
}

void AiControl::set_mcp_service(std::shared_ptr<server::McpService> service) {
    std::lock_guard hold(service_mutex_);
    service_ = std::move(service);
}

void AiControl::reset_after_wipe() {
    std::lock_guard life(lifecycle_);
    {
        std::unique_lock slot(token_->mutex);
        token_->token.reset();
    }
    {
        std::lock_guard hold(token_loaded_mutex_);
        token_loaded_ = false;
    }
    {
        std::lock_guard hold(key_mutex_);
        key_.reset();
    }
    const std::uint16_t port = config().port;
    (void)turn_off(port);
    {
        std::lock_guard hold(config_mutex_);
        config_.permissions = Permissions::ask_everything();
    }
    if (auto dropped = config::drop_permissions(folder_, config()); !dropped)
        startup_report::warn("AI Control: " + dropped.error().message());
}

void AiControl::stop_at_exit() {
    {
        std::lock_guard hold(retry_mutex_);
        listen_generation_.fetch_add(1);
    }
    retry_cv_.notify_all();
    std::optional<RunningServer> rs;
    {
        std::lock_guard hold(running_mutex_);
        rs = std::move(running_);
        running_.reset();
    }
    if (rs) rs->endpoint->cancel();
    approvals_.decline_all();
    halt_all();
    claude_code::remove_headers_files_except(folder_, std::nullopt);
}

// ---- full access and the monitor -------------------------------------------------------------

bool AiControl::set_full_access(bool on, const std::optional<std::string>& request_id) {
    const bool previous = approvals_.swap_full_access(on, request_id);
    if (previous == on) return false;
    emit("ai-control://full-access", on ? "true" : "false");
    if (notifier_.tray_refresh) notifier_.tray_refresh();
    return true;
}

void AiControl::end_full_access(std::string_view reason) {
    if (!set_full_access(false, std::nullopt)) return;
    audit_log::writer::emit(audit_log::AuditEvent(audit_log::AuditAction::kAiControlConfigure)
                                .with_detail("full access ended \u00b7 " + std::string(reason)));
}

AiConfig AiControl::config() const {
    std::lock_guard hold(config_mutex_);
    return config_;
}

Permissions AiControl::permissions() const {
    return config().permissions;
}

void AiControl::record(monitor::ActivityEntry entry) {
    const auto line = activity_.record(std::move(entry));
    emit("ai-control://activity", records::write(line));
}

void AiControl::note_client(std::string_view name, std::string_view version) {
    {
        std::lock_guard hold(client_mutex_);
        client_ =
            std::pair{monitor::clean_client_field(name), monitor::clean_client_field(version)};
    }
    last_seen_->store(clock_->wall_ms());
}

void AiControl::note_session(monitor::AiSession session) {
    sessions_.add(std::move(session));
}

bool AiControl::is_agent_session(std::string_view session_id) const {
    return sessions_.contains(session_id);
}

std::optional<AiControl::TypedLine> AiControl::pending_line(std::string_view session_id) const {
    std::lock_guard hold(halt_mutex_);
    auto it = pending_lines_.find(session_id);
    if (it == pending_lines_.end()) return std::nullopt;
    return it->second;
}

void AiControl::store_pending_line(std::string_view session_id, std::string text, bool opaque,
                                   std::string earlier) {
    std::lock_guard hold(halt_mutex_);
    pending_lines_.insert_or_assign(std::string(session_id),
                                    TypedLine{std::move(text), opaque, std::move(earlier)});
}

std::shared_ptr<AiControl::TabSlot> AiControl::expect_tab(std::string_view request_id) {
    auto slot = std::make_shared<TabSlot>();
    std::lock_guard hold(tab_mutex_);
    tab_waiters_.insert_or_assign(std::string(request_id), slot);
    return slot;
}

std::optional<AiControl::TabAnswer> AiControl::await_tab(std::string_view request_id,
                                                         const std::shared_ptr<TabSlot>& slot,
                                                         clock::Mono::duration limit) {
    std::unique_lock lock(tab_mutex_);
    clock_->wait_for(tab_cv_, lock, limit, [&] { return slot->answer.has_value(); });
    if (auto now = tab_waiters_.find(request_id); now != tab_waiters_.end() && now->second == slot)
        tab_waiters_.erase(now);
    return slot->answer;
}

bool AiControl::answer_tab(std::string_view request_id, TabAnswer answer) {
    {
        std::lock_guard hold(tab_mutex_);
        auto it = tab_waiters_.find(request_id);
        if (it == tab_waiters_.end()) return false;
        it->second->answer = std::move(answer);
        tab_waiters_.erase(it);
    }
    tab_cv_.notify_all();
    return true;
}

void AiControl::emit_to_main(std::string_view name, std::string json) const {
    if (notifier_.emit_main)
        notifier_.emit_main(name, std::move(json));
    else
        emit(name, std::move(json));
}

void AiControl::forget_pending_line(std::string_view session_id) {
    std::lock_guard hold(halt_mutex_);
    if (auto it = pending_lines_.find(session_id); it != pending_lines_.end())
        pending_lines_.erase(it);
}

AiControlMonitor AiControl::monitor() const {
    AiControlMonitor m;
    const std::int64_t seen = last_seen_->load();
    if (seen > 0) {
        MonitorClient c{.last_seen_ms = seen};
        std::lock_guard hold(client_mutex_);
        if (client_) {
            c.name = client_->first;
            c.version = client_->second;
        }
        m.client = std::move(c);
    }
    m.sessions = sessions_.list(session_exited_);
    m.running = listening_port().has_value();
    m.pending_approvals = approvals_.count();
    m.full_access = approvals_.full_access();
    {
        std::lock_guard hold(refusals_->mutex);
        if (refusals_->last)
            m.refused = MonitorRefused{refusals_->count.load(),
                                       std::string(peer::monitor_word(*refusals_->last))};
    }
    m.activity = activity_.newest_first();
    return m;
}

void init(std::shared_ptr<AiControl> control) {
    auto started = threads::spawn("ai-control-start", [control] { control->start_up(); });
    if (!started) {
        startup_report::warn("could not start AI Control: " + started.error().message());
        return;
    }
    started->detach();
}

namespace testing {
void set_fallback_ports(std::optional<std::vector<std::uint16_t>> ports) {
    std::lock_guard hold(testing_mutex());
    fallback_override() = std::move(ports);
}
void fail_binds_with(int error, std::optional<std::uint16_t> port) {
    std::lock_guard hold(testing_mutex());
    bind_failure() = error;
    bind_failure_port() = port;
}
}  // namespace testing

}  // namespace klv::ai_control
