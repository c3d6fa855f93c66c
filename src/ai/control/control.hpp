#pragma once
// AiControl: the one long-lived object of AI Control. It holds the live settings, the cached
// token and seal key, the running loopback endpoint with its binds, retries and fall-back ports,
// the approval queue with full access, the monitor's records, and the notifier through which it
// reaches the window.
//
// Module klv_ai_control (src/ai/control/): AI Control's core (`ai_control::`): the settings file
// "ai-control.json" (read without blocking, a regular file of bounded size, its permissions sealed
// with an HMAC whose key and the endpoint's token live in the keyring); `peer` (the owner of a
// loopback client's socket, from `/proc/net/tcp`); `server` (the loopback endpoint: other users
// refused at accept, a token shown within `kTokenWait`, bounded newcomers and connections, HTTP/1.1
// with Beast, long requests streamed and cancelled when the client closes); `monitor` (the activity
// log and sessions); `approval` (the approval queue: at most 16 waiting, 50 s each); `attention`
// (the window title, tray and notification while approvals wait); `AiControl` (`control.hpp`);
// `claude_discovery` (finding Claude Code on this computer) and the `claude_code` registration; the
// open-tab waiters and the agents' typed lines.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/control/approval.hpp"
#include "ai/control/config.hpp"
#include "ai/control/monitor.hpp"
#include "ai/control/peer.hpp"
#include "ai/control/server.hpp"
#include "base/clock.hpp"
#include "models/record.hpp"

namespace klv::dispatch {
class Runtime;
}

namespace klv::ai_control {

struct ClaudeCodeStatus {
    std::string state;
    std::optional<std::string> detail;
    bool operator==(const ClaudeCodeStatus&) const = default;
};

struct AiControlStatus {
    bool enabled = false;
    bool running = false;
    std::uint16_t port = kDefaultPort;
    std::string url;
    std::optional<std::string> error;
    std::optional<ClaudeCodeStatus> claude_code;
    std::optional<std::uint16_t> moved_from_port;
    bool operator==(const AiControlStatus&) const = default;
};

struct PermissionsState {
    Permissions permissions;
    std::optional<std::string> keyring_error;
    bool operator==(const PermissionsState&) const = default;
};

struct MonitorClient {
    std::string name;
    std::string version;
    std::int64_t last_seen_ms = 0;
    bool operator==(const MonitorClient&) const = default;
};

struct MonitorRefused {
    std::uint64_t count = 0;
    std::string last;
    bool operator==(const MonitorRefused&) const = default;
};

struct AiControlMonitor {
    bool running = false;
    std::optional<MonitorClient> client;
    std::uint64_t pending_approvals = 0;
    bool full_access = false;
    std::optional<MonitorRefused> refused;
    std::vector<monitor::AiSessionInfo> sessions;
    std::vector<monitor::ActivityEntry> activity;
    bool operator==(const AiControlMonitor&) const = default;
};

// The window's side: events (name and JSON text), the operator's attention for an approval (or a
// refresh of the title and tray), and the tray menu's refresh.
struct Notifier {
    std::function<void(std::string_view name, std::string json)> emit;
    // An event for the main window alone (none: `emit`), for what only one window may act on.
    std::function<void(std::string_view name, std::string json)> emit_main;
    std::function<void(const approval::ApprovalRequest*)> attention;
    std::function<void()> tray_refresh;
};

inline constexpr std::string_view kKeyWarning =
    "AI Control: could not read the permissions key from the OS keyring (every action asks for "
    "approval): ";

// The status text of a failed bind.
std::string listen_error(std::uint16_t port, int error);

using KeyLoader = std::function<Outcome<std::vector<std::uint8_t>>()>;
using TokenLoader = std::function<Outcome<std::string>()>;

class AiControl : public std::enable_shared_from_this<AiControl> {
  public:
    static constexpr std::string_view kStateName = "AiControl";
    struct Options {
        std::filesystem::path data_folder;
        Notifier notifier;
        clock::Clock* clock = nullptr;         // null: the system clock
        dispatch::Runtime* runtime = nullptr;  // null: the shared runtime
        KeyLoader key_loader;                  // empty: config::permissions_key
        TokenLoader token_loader;              // empty: config::ensure_token
        std::chrono::milliseconds key_timeout{30000};
        // Whether an agent-opened terminal has ended (gone from the screen registry or exited);
        // empty: none has.
        std::function<bool(const std::string&)> session_exited;
    };
    // Loads the settings without a key (every action asks) and deletes leftover headers files.
    static std::shared_ptr<AiControl> create(Options options);
    ~AiControl();
    AiControl(const AiControl&) = delete;
    AiControl& operator=(const AiControl&) = delete;

    // Secrets.
    std::optional<std::vector<std::uint8_t>> cached_key() const;
    Outcome<std::vector<std::uint8_t>> trusted_key();
    Outcome<std::vector<std::uint8_t>> trusted_key_async();
    std::vector<std::uint8_t> adopt_key(std::vector<std::uint8_t> key);
    Outcome<void> set_permissions(const Permissions& permissions);
    Outcome<std::optional<std::string>> token();
    void set_token(std::string token);
    // A new token in the keyring and the cache, then a registration pass while switched on.
    Outcome<void> regenerate_token();

    // Lifecycle.
    void start_up();  // the body of the thread "ai-control-start"
    Outcome<void> configure(bool enabled, std::optional<std::uint32_t> port);
    void stop();
    // The first half of `stop`: the endpoint taken out of service and told to end, without
    // waiting for the exchanges still running. The second half waits for them (3 s at most).
    std::shared_ptr<server::Endpoint> detach_endpoint();
    void finish_endpoint(const std::shared_ptr<server::Endpoint>& endpoint);
    std::optional<std::uint16_t> listening_port() const;
    void halt_all();
    std::stop_token halt_token() const;
    void set_error(std::optional<std::string> text);
    AiControlStatus status() const;
    void announce_status();
    void sync_claude_code();
    // The registration pass, given the generation it was started for.
    void set_registration(std::function<void(std::uint64_t)> pass);
    std::uint64_t registration_generation() const { return registration_generation_.load(); }
    // Held by a registration pass for its whole run.
    std::mutex& registration_lock() { return registration_pass_mutex_; }
    // Stores the outcome while `generation` is still the newest, then announces it; false when
    // a newer trigger came meanwhile.
    bool publish_registration(std::uint64_t generation, ClaudeCodeStatus status);
    dispatch::Runtime* runtime() const { return runtime_; }
    void set_mcp_service(std::shared_ptr<server::McpService> service);
    // The app-lock reset wiped the token and the key: off, caches forgotten, permissions gone.
    void reset_after_wipe();
    // The exit routine's step: nothing waits.
    void stop_at_exit();

    // Full access and what tool calls read.
    bool set_full_access(bool on, const std::optional<std::string>& request_id);
    void end_full_access(std::string_view reason);
    AiConfig config() const;
    Permissions permissions() const;
    approval::Approvals& approvals() { return approvals_; }
    approval::Hooks approval_hooks() const;

    // The monitor.
    void record(monitor::ActivityEntry entry);
    void note_client(std::string_view name, std::string_view version);
    void note_session(monitor::AiSession session);
    bool is_agent_session(std::string_view session_id) const;
    // What an agent typed into the session and has not submitted yet: the text and whether its
    // content cannot be known; none while nothing is tracked.
    // What an agent typed into a terminal and the shell has not run yet: the line being edited,
    // whether it can still be known, and the lines already submitted that the shell holds until
    // the command they begin is complete (each ending in a line feed).
    struct TypedLine {
        std::string text;
        bool opaque = false;
        std::string earlier;
    };
    std::optional<TypedLine> pending_line(std::string_view session_id) const;
    void store_pending_line(std::string_view session_id, std::string text, bool opaque,
                            std::string earlier = {});
    void forget_pending_line(std::string_view session_id);

    // The page's answer to a request to open a tab: the tab's id, or why it did not open.
    using TabAnswer = std::expected<std::string, std::string>;
    struct TabSlot {
        std::optional<TabAnswer> answer;
    };
    // Registers a waiter for the request, replacing an older one of that id.
    std::shared_ptr<TabSlot> expect_tab(std::string_view request_id);
    // Waits on the clock up to `limit` for the answer; none when it did not come (the waiter is
    // removed then).
    std::optional<TabAnswer> await_tab(std::string_view request_id,
                                       const std::shared_ptr<TabSlot>& slot,
                                       clock::Mono::duration limit);
    // Hands the answer to the call waiting for it; false when none waits.
    bool answer_tab(std::string_view request_id, TabAnswer answer);
    void emit_to_main(std::string_view name, std::string json) const;
    AiControlMonitor monitor() const;

    const std::filesystem::path& data_folder() const { return folder_; }
    clock::Clock& clock() const { return *clock_; }

  private:
    explicit AiControl(Options options);
    Outcome<void> turn_off(std::uint16_t port);  // under the lifecycle lock
    void start_with_retry();                     // under the lifecycle lock
    std::expected<std::uint16_t, int> try_listen_on(std::uint16_t port);
    void retry_when_port_frees(std::uint64_t generation);
    template <class T>
    Outcome<T> wait_on_keyring(std::function<Outcome<T>()> work);
    void emit(std::string_view name, std::string json) const;

    struct RunningServer {
        std::shared_ptr<server::Endpoint> endpoint;
        std::uint16_t port = 0;
    };

    std::filesystem::path folder_;
    Notifier notifier_;
    clock::Clock* clock_;
    dispatch::Runtime* runtime_;
    KeyLoader key_loader_;
    TokenLoader token_loader_;
    std::chrono::milliseconds key_timeout_;
    std::function<bool(const std::string&)> session_exited_;

    std::shared_ptr<server::TokenSlot> token_ = std::make_shared<server::TokenSlot>();
    mutable std::mutex token_loaded_mutex_;
    bool token_loaded_ = false;
    mutable std::mutex key_mutex_;
    std::optional<std::vector<std::uint8_t>> key_;

    std::shared_ptr<std::atomic<std::int64_t>> last_seen_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<peer::Refusals> refusals_ = std::make_shared<peer::Refusals>();

    std::mutex lifecycle_;
    mutable std::mutex running_mutex_;
    std::optional<RunningServer> running_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> error_;
    mutable std::mutex config_mutex_;
    AiConfig config_;
    mutable std::mutex moved_mutex_;
    std::optional<std::uint16_t> moved_from_;
    mutable std::mutex registration_mutex_;
    std::optional<ClaudeCodeStatus> registration_state_;
    std::function<void(std::uint64_t)> registration_;
    std::atomic<std::uint64_t> registration_generation_{0};
    std::mutex registration_pass_mutex_;
    mutable std::mutex service_mutex_;
    std::shared_ptr<server::McpService> service_;

    std::atomic<std::uint64_t> listen_generation_{0};
    std::mutex retry_mutex_;
    std::condition_variable retry_cv_;

    approval::Approvals approvals_;
    mutable std::mutex halt_mutex_;
    std::stop_source halt_;
    std::map<std::string, TypedLine, std::less<>> pending_lines_;  // under halt_mutex_

    std::mutex tab_mutex_;
    std::condition_variable tab_cv_;
    std::map<std::string, std::shared_ptr<TabSlot>, std::less<>> tab_waiters_;  // under tab_mutex_

    mutable std::mutex client_mutex_;
    std::optional<std::pair<std::string, std::string>> client_;
    monitor::ActivityLog activity_;
    monitor::AiSessions sessions_;
};

// Starts the thread "ai-control-start"; a failure to start it is one WARN line.
void init(std::shared_ptr<AiControl> control);

namespace testing {
// The fall-back ports tried after the configured one (none: 27821, 37821, 17821, 0).
void set_fallback_ports(std::optional<std::vector<std::uint16_t>> ports);
// Makes every bind of `port` (or of every port when none) fail with `error` (0: none).
void fail_binds_with(int error, std::optional<std::uint16_t> port = std::nullopt);
}  // namespace testing

}  // namespace klv::ai_control

template <>
struct klv::records::Schema<klv::ai_control::ClaudeCodeStatus> {
    using R = klv::ai_control::ClaudeCodeStatus;
    static constexpr std::string_view name = "ClaudeCodeStatus";
    static constexpr auto fields =
        std::tuple{field("state", &R::state), field("detail", &R::detail, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::ai_control::AiControlStatus> {
    using R = klv::ai_control::AiControlStatus;
    static constexpr std::string_view name = "AiControlStatus";
    static constexpr auto fields = std::tuple{field("enabled", &R::enabled),
                                              field("running", &R::running),
                                              field("port", &R::port),
                                              field("url", &R::url),
                                              field("error", &R::error),
                                              field("claude_code", &R::claude_code),
                                              field("moved_from_port", &R::moved_from_port)};
};

template <>
struct klv::records::Schema<klv::ai_control::PermissionsState> {
    using R = klv::ai_control::PermissionsState;
    static constexpr std::string_view name = "PermissionsState";
    static constexpr auto fields = std::tuple{field("permissions", &R::permissions),
                                              field("keyring_error", &R::keyring_error)};
};

template <>
struct klv::records::Schema<klv::ai_control::MonitorClient> {
    using R = klv::ai_control::MonitorClient;
    static constexpr std::string_view name = "MonitorClient";
    static constexpr auto fields =
        std::tuple{field("name", &R::name), field("version", &R::version),
                   field("last_seen_ms", &R::last_seen_ms)};
};

template <>
struct klv::records::Schema<klv::ai_control::MonitorRefused> {
    using R = klv::ai_control::MonitorRefused;
    static constexpr std::string_view name = "MonitorRefused";
    static constexpr auto fields = std::tuple{field("count", &R::count), field("last", &R::last)};
};

template <>
struct klv::records::Schema<klv::ai_control::AiControlMonitor> {
    using R = klv::ai_control::AiControlMonitor;
    static constexpr std::string_view name = "AiControlMonitor";
    static constexpr auto fields = std::tuple{field("running", &R::running),
                                              field("client", &R::client),
                                              field("pending_approvals", &R::pending_approvals),
                                              field("full_access", &R::full_access),
                                              field("refused", &R::refused),
                                              field("sessions", &R::sessions),
                                              field("activity", &R::activity)};
};
