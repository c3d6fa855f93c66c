#pragma once
// The Connect manager: the one owner of this computer's Connect identity as the signaling service
// announced it, the last signaling problem, the pending call requests, the viewer and hosted
// sessions, the ringing calls, the outbound signaling queue and the two user settings.
//
// One mutex guards `State`. It is never held while a message is queued for the service, an event
// is emitted, a wait runs or the database is written; where both are taken the database lock
// comes first.
//
// Module klv_connect (src/remote_desktop/connect/): the one Connect manager (`manager.hpp`:
// `remote_connect::ConnectManager` over `Inner`, whose `State` sits behind one mutex never held
// across a send, an emit, a wait or a database write; the page's records, the two stored settings,
// the signalling watch with its back-off, and the seams `AccountSource`, `HostRunner` (installed
// only by the window module through `host::install`) and `ViewerRunner`); the signalling client
// (`signaling_client.hpp`); the message handling (`on_signal.cpp`: incoming calls screened in
// order, the own-account proof checked before a call counts as from this account); the host side
// (`host_side.cpp`: an Accept later than the call's announced end is refused); the viewer run
// (`viewer.hpp`); the outgoing call (`start.hpp`); `install` (`install.hpp`: the manager as state,
// its stop steps and its app-lock and account reactions); the directory client (`api.hpp`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "remote_desktop/connect/protocol/connect_error.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"
#include "remote_desktop/connect/protocol/signaling.hpp"
#include "remote_desktop/media/records.hpp"
#include "vault_crypto/channel.hpp"

namespace klv::remote_connect {

// Every limit of the manager and its signaling link, in one place so that tests can shorten them.
struct Timings {
    std::chrono::milliseconds backoff_first{1'000};
    std::chrono::milliseconds backoff_max{30'000};
    std::chrono::milliseconds backoff_reset_after{60'000};
    std::chrono::milliseconds ping_every{25'000};
    std::chrono::milliseconds silent_after{75'000};
    std::chrono::milliseconds want_check{10'000};
    std::chrono::milliseconds viewer_activity{120'000};
    std::chrono::milliseconds opening{10'000};
    std::chrono::milliseconds lock_watch{2'000};
    std::chrono::milliseconds reveal{30'000};
};

// The next wait between connection attempts: doubled, at most the limit.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       const Timings& timings = {});
// A link that lasted more than the reset limit starts the back-off again from its first step.
bool resets_backoff(std::chrono::milliseconds lasted, const Timings& timings = {});
// A link that heard nothing for more than the silence limit is given up.
bool went_silent(std::chrono::milliseconds since_last, const Timings& timings = {});
// Viewer activity keeps signalling wanted while it is younger than the activity window.
bool viewer_recent(std::chrono::milliseconds elapsed, const Timings& timings = {});

// An unbounded queue with a close: the producers never block; a closed queue refuses pushes.
template <class T>
class Queue {
  public:
    bool push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }
    // The next item, or none once the queue is closed and drained or the deadline passed.
    std::optional<T> pop(std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return closed_ || !items_.empty(); };
        if (deadline) {
            if (!ready_.wait_until(lock, *deadline, ready)) return std::nullopt;
        } else {
            ready_.wait(lock, ready);
        }
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

// ---- records shown to the page ---------------------------------------------------------------

enum class Permission { granted, denied, unknown, not_required };

struct PermissionSet {
    Permission screen = Permission::not_required;
    Permission accessibility = Permission::not_required;
    bool operator==(const PermissionSet&) const = default;
};

struct ConnectStatus {
    bool available = false;
    bool signed_in = false;
    bool online = false;
    bool accept_incoming = false;
    bool auto_accept_own = false;
    bool host_supported = false;
    std::optional<std::string> handle;
    std::optional<std::string> display_name;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    PermissionSet permissions;
    std::optional<std::string> error;
    bool operator==(const ConnectStatus&) const = default;
};

struct IncomingClosed {
    std::string session_id;
    std::string reason;
    bool operator==(const IncomingClosed&) const = default;
};

struct IncomingEvent {
    std::string session_id;
    std::string expires_at;
    std::string mode;
    signaling::Peer from;
    bool operator==(const IncomingEvent&) const = default;
};

struct HostPermissions {
    bool control = false;
    bool clipboard = false;
    bool operator==(const HostPermissions&) const = default;
};

struct HostSessionEvent {
    std::string session_id;
    std::string state;  // "connecting", "active" or "ended"
    signaling::Peer peer;
    std::string sas;
    std::optional<std::string> path;  // "direct" or "relay"
    HostPermissions permissions;
    bool view_only = false;
    std::optional<std::string> reason;
    bool operator==(const HostSessionEvent&) const = default;
};

// ---- the state's entries ---------------------------------------------------------------------

namespace viewer {
struct Input {
    std::vector<media::InputEvent> events;
};
struct FrameAck {
    std::uint32_t frame_id = 0;
    std::uint32_t decode_ms = 0;
};
struct ControlCommand {
    protocol::Control control;
};
struct Clipboard {
    std::string text;
};
struct End {
    std::string reason;
};
using ViewerCommand = std::variant<Input, FrameAck, ControlCommand, Clipboard, End>;
}  // namespace viewer

struct HostCommand {
    struct SetPermissions {
        bool control = false;
        bool clipboard = false;
    };
    struct End {
        std::string reason;
    };
    std::variant<SetPermissions, End> value;
};

// The page's channel of viewer events: one JSON object text per event; a failure is reported.
using ViewerChannel = std::function<Status(std::string json)>;
// The page's channel of raw video frames.
using FrameChannel = std::function<Status(std::vector<std::uint8_t> frame)>;

struct ViewerPending {
    std::shared_ptr<vault_crypto::channel::EphemeralKey> key;
    ViewerChannel events;
    FrameChannel frames;
    // Whom the call went to, as the caller's audit names it ("user (device)").
    std::optional<std::string> audit_target = std::nullopt;
};
struct ViewerLive {
    std::shared_ptr<Queue<viewer::ViewerCommand>> commands;
};
using ViewerState = std::variant<ViewerPending, ViewerLive>;

struct Incoming {
    std::vector<std::string> codecs;
    std::string mode;
    signaling::Peer peer;
    std::array<std::uint8_t, 32> viewer_commit{};
    // When the call stops ringing, as the service announced it; none when it gave no time.
    std::optional<std::chrono::system_clock::time_point> expires;
};

// How long after its announced end a call can still be accepted: the two clocks and the page's
// once-a-second countdown need not agree to the second.
inline constexpr std::chrono::seconds kRingGrace{2};

struct RevealKeys {
    std::string viewer_key;
    std::string viewer_nonce;
};

struct HostEntry {
    std::shared_ptr<Queue<RevealKeys>> reveal;       // one hand-over, then closed
    std::shared_ptr<Queue<signaling::Relay>> relay;  // one hand-over, then closed
    std::string sas;
    signaling::Peer peer;
    std::shared_ptr<Queue<HostCommand>> commands;
    bool control = false;
    bool clipboard = false;
    bool view_only = false;
    std::optional<std::string> path;  // "direct" or "relay" once connected
};

struct OutgoingReply {
    std::optional<std::string> session_id;
    std::optional<ConnectError> error;
};

struct Outgoing {
    ViewerChannel events;
    FrameChannel frames;
    std::shared_ptr<vault_crypto::channel::EphemeralKey> key;
    std::shared_ptr<Queue<OutgoingReply>> reply;
    std::optional<std::string> audit_target = std::nullopt;
};

struct Welcome {
    std::string device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> handle;
    std::optional<std::string> display_name;
};

struct State {
    std::optional<Welcome> welcome;
    std::optional<std::string> error;
    std::optional<std::chrono::steady_clock::time_point> viewer_touched;
    std::map<std::string, Outgoing> outgoing;
    std::map<std::string, ViewerState> viewers;
    std::map<std::string, Incoming> incoming;
    std::map<std::string, HostEntry> hosts;
    std::shared_ptr<Queue<std::string>> signal_out;
    bool signaling_running = false;
    bool accept_incoming = false;
    bool auto_accept_own = false;
};

// ---- seams -----------------------------------------------------------------------------------

enum class AttentionKind { critical, informational };

// The window shell's attention request and focus of the main window; a manager without them
// (tests, no window) skips both.
struct Attention {
    std::function<void(AttentionKind)> request;
    // None when there is no main window or the question failed.
    std::function<std::optional<bool>()> main_window_focused;
};

// Where the account configuration and the Connect token come from: the account client by
// default; a test gives two managers two devices.
struct AccountSource {
    std::function<std::optional<account::ServiceConfig>()> config;
    std::function<Result<std::optional<std::string>>()> connect_access_token;
    // The key with which this account's devices prove their calls to each other
    // (`channel::own_account_key` of the sync account key in this device's keyring), or none on
    // a device that does not hold the account key (signed out, sync not on here). It may read
    // the keyring: never called under the state lock. Empty: this device proves nothing.
    std::function<std::optional<vault_crypto::Key32>(const dispatch::AppHandle&)> own_account_key;
    static AccountSource from_account_client();
};

// What the host side of a session runs once the keys are agreed; while none is installed this
// desktop does not share its screen.
struct HostRunUpdate {
    std::optional<std::string> path;             // "direct" or "relay", once connected
    std::optional<HostPermissions> permissions;  // as applied, after each change
};
struct HostRun {
    std::string session_id;
    int listener = -1;                    // owned by the run; -1 when none could be bound
    std::vector<std::string> candidates;  // the direct candidates offered, "a.b.c.d:port"
    std::shared_ptr<Queue<HostCommand>> commands;
    vault_crypto::channel::RecordSealer sealer;
    vault_crypto::channel::RecordOpener opener;
    std::shared_ptr<Queue<signaling::Relay>> relay;
    HostPermissions permissions;
    media::Codec codec = media::Codec::jpeg;
    bool view_only = false;
    std::function<void(const HostRunUpdate&)> on_update;
};
// Returns the session's end reason.
using HostRunner = std::function<std::string(HostRun)>;

// What the viewer side of a session runs once the host's answer is accepted.
struct ViewerRun {
    std::string session_id;
    std::shared_ptr<vault_crypto::channel::ChannelKeys> keys;
    std::string sas;
    std::vector<std::string> candidates;  // at most 16 usable ones, in the answer's order
    std::optional<signaling::Relay> relay;
    ViewerChannel events;
    FrameChannel frames;
    std::shared_ptr<Queue<viewer::ViewerCommand>> commands;
};
// Returns the session's end reason; it tells the page and the service itself.
using ViewerRunner = std::function<std::string(ViewerRun)>;

// The local end reason for the reason the other side gave (exact match).
std::string peer_end_reason(std::string_view received);
// One audit row for an answered call.
void audit_incoming(const signaling::Peer& peer, bool accepted, std::string_view detail);
// The caller's record of a call the other side turned down, with the reason it gave
// ("declined" when the person there declined it).
void audit_declined_outgoing(const std::string& target, std::string_view reason);
// "h264" when offered, else "jpeg" when offered, else none.
std::optional<std::string> choose_codec(const std::vector<std::string>& offered);

// A watched value: writers replace it and wake every reader; readers see the latest value.
template <class T>
class Watch {
  public:
    explicit Watch(T value = {}) : value_(std::move(value)) {}
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        changed_.notify_all();
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    template <class Pred>
    bool wait_until(std::chrono::steady_clock::time_point deadline, Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return pred(value_); });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    T value_;
};

class Inner : public std::enable_shared_from_this<Inner> {
  public:
    Inner(AccountSource account, Attention attention, Timings timings);
    ~Inner();
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    Watch<bool> online{false};
    Watch<std::uint64_t> generation{0};

    // The state and its lock; never held across a send, an emit, a wait or a database write.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    State& state() { return state_; }

    const Timings& timings() const { return timings_; }
    const AccountSource& account() const { return account_; }

    bool starting() const;
    std::optional<dispatch::AppHandle> handle() const;
    void set_handle(dispatch::AppHandle handle);

    // Whether this desktop shares its screen: a host runner is installed and the session allows
    // capture.
    bool host_supported() const;
    void set_host_runner(HostRunner runner);
    HostRunner host_runner() const;
    void set_viewer_runner(ViewerRunner runner);

    // Answers a ringing call: accepts it (registers the hosted session and starts its task) or
    // declines it.
    std::expected<void, ConnectError> answer(std::string_view session_id, bool control,
                                             bool clipboard, bool accept,
                                             std::string_view decline_reason);

    ConnectStatus status();
    void emit(const ConnectStatus& status);
    void emit(const IncomingClosed& closed);
    void emit_host(std::string_view session_id, std::string_view state,
                   std::optional<std::string> reason = std::nullopt);
    std::string hello_message();
    bool is_locked();
    // The account source's own-account key, through the application handle; none before start.
    std::optional<vault_crypto::Key32> own_account_key() const;
    void alert_person(const signaling::Peer& peer, AttentionKind kind);

    void end_all(std::string_view reason);
    bool end_quietly(std::string_view session_id, std::string_view reason);
    void decline(std::string_view session_id, std::string_view reason);
    // Queues one finished message text on the running link; true when queued.
    bool send_signal(std::string text);
    std::expected<void, ConnectError> check_available();

    // Whether the signalling link should stay up; asks the account source.
    bool wants_signaling();
    // Starts the signalling task when it is wanted and none runs; ends a back-off wait at once.
    void ensure_signaling();
    void touch_viewer();

    // Closes a running link cleanly (the generation moves on); the task links again when wanted.
    void stop_link();
    // At exit: no link is wanted any more and a running one closes.
    void close_for_exit();
    bool signaling_running();
    // Signalling tasks started and not yet returned (tests wait for none before they end).
    int signaling_tasks() const { return signaling_tasks_.load(); }
    void signaling_task_done() { signaling_tasks_.fetch_sub(1); }

    // One decoded message of the signalling link, on the link's reader, one at a time.
    void on_signal(const signaling::SignalIn& message);
    void on_incoming(const signaling::Incoming& call);
    void on_answer(const signaling::Answer& answer);

    // The wake-up of the signalling task's wait between attempts.
    void wake();
    bool wait_wake(std::chrono::steady_clock::time_point deadline);
    // Forgets a stored wake-up: one asked for while connecting is served once the link is up.
    void clear_wake();

    // The lock watcher: a thread that ticks every `lock_watch`, the first tick at once.
    void start_lock_watcher();
    void stop_lock_watcher();
    // Ticks the watcher has finished (tests wait on it).
    std::uint64_t lock_watch_ticks() const { return lock_watch_ticks_.load(); }

    // The signalling client installs how it starts its task (the manager knows no sockets).
    using SignalingStarter = std::function<void(std::shared_ptr<Inner>)>;
    void set_signaling_starter(SignalingStarter starter);
    // What the shell gave this manager to reach the person (tests check the start-up's wiring).
    const Attention& attention() const { return attention_; }

  private:
    mutable std::mutex mutex_;
    State state_;
    AccountSource account_;
    Attention attention_;
    Timings timings_;

    mutable std::mutex handle_mutex_;
    std::optional<dispatch::AppHandle> handle_;
    HostRunner host_runner_;
    ViewerRunner viewer_runner_;
    SignalingStarter signaling_starter_;

    void start_viewer(ViewerRun run);
    struct HostTask;
    static void host_task(std::shared_ptr<HostTask> task);

    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool woken_ = false;

    struct WatcherControl {
        std::mutex mutex;
        std::condition_variable stop;
        bool stopped = false;
    };
    std::mutex watcher_mutex_;
    std::shared_ptr<WatcherControl> watcher_control_;
    std::thread watcher_;
    std::atomic<std::uint64_t> lock_watch_ticks_{0};
    std::atomic<bool> exiting_{false};
    std::atomic<int> signaling_tasks_{0};
};

class ConnectManager {
  public:
    explicit ConnectManager(AccountSource account = AccountSource::from_account_client(),
                            Attention attention = {}, Timings timings = {});

    std::shared_ptr<Inner> inner() const { return inner_; }

    // Once, from start-up: the handle, the two stored settings, the link when wanted, the lock
    // watcher.
    void init(dispatch::AppHandle handle);
    // The account session ended: every session ends "signed_out", viewer activity is forgotten
    // and a running link closes; the manager stays for the next sign-in.
    void shutdown();

    std::expected<void, ConnectError> persist(std::string_view key, bool value);
    std::expected<void, ConnectError> end(std::string_view session_id);
    std::expected<void, ConnectError> viewer_command(std::string_view session_id,
                                                     viewer::ViewerCommand command);
    void touch_viewer() { inner_->touch_viewer(); }
    void ensure_signaling() { inner_->ensure_signaling(); }
    // Waits until the link is welcomed; false at the deadline.
    bool wait_online(std::chrono::milliseconds limit);

  private:
    std::shared_ptr<Inner> inner_;
};

inline constexpr std::string_view kAcceptIncomingKey = "connect.accept_incoming";
inline constexpr std::string_view kAutoAcceptOwnKey = "connect.auto_accept_own";

// A stored setting is on only for exactly "1".
bool setting_on(const std::optional<std::string>& stored);

// The process-wide slot, written once, through which the exit clean-up reaches the manager.
std::shared_ptr<ConnectManager> process_manager();
bool set_process_manager(std::shared_ptr<ConnectManager> manager);

// The notice body for a caller: the first of display name, handle and e-mail, " · ", the device.
std::string caller_line(const signaling::Peer& peer);

}  // namespace klv::remote_connect

template <>
struct klv::records::Enum<klv::remote_connect::Permission> {
    using P = klv::remote_connect::Permission;
    static constexpr std::string_view name = "Permission";
    static constexpr std::array values = {
        std::pair{P::granted, std::string_view("granted")},
        std::pair{P::denied, std::string_view("denied")},
        std::pair{P::unknown, std::string_view("unknown")},
        std::pair{P::not_required, std::string_view("not_required")}};
};

template <>
struct klv::records::Schema<klv::remote_connect::PermissionSet> {
    using R = klv::remote_connect::PermissionSet;
    static constexpr std::string_view name = "PermissionSet";
    static constexpr auto fields = std::tuple{records::field("screen", &R::screen),
                                              records::field("accessibility", &R::accessibility)};
};

template <>
struct klv::records::Schema<klv::remote_connect::ConnectStatus> {
    using R = klv::remote_connect::ConnectStatus;
    static constexpr std::string_view name = "ConnectStatus";
    static constexpr auto fields =
        std::tuple{records::field("available", &R::available),
                   records::field("signed_in", &R::signed_in),
                   records::field("online", &R::online),
                   records::field("accept_incoming", &R::accept_incoming),
                   records::field("auto_accept_own", &R::auto_accept_own),
                   records::field("host_supported", &R::host_supported),
                   records::field("handle", &R::handle),
                   records::field("display_name", &R::display_name),
                   records::field("device_id", &R::device_id),
                   records::field("device_name", &R::device_name),
                   records::field("permissions", &R::permissions),
                   records::field("error", &R::error)};
};

template <>
struct klv::records::Schema<klv::remote_connect::IncomingClosed> {
    using R = klv::remote_connect::IncomingClosed;
    static constexpr std::string_view name = "IncomingClosed";
    static constexpr auto fields = std::tuple{records::field("session_id", &R::session_id),
                                              records::field("reason", &R::reason)};
};

template <>
struct klv::records::Schema<klv::remote_connect::IncomingEvent> {
    using R = klv::remote_connect::IncomingEvent;
    static constexpr std::string_view name = "IncomingEvent";
    static constexpr auto fields = std::tuple{
        records::field("session_id", &R::session_id), records::field("expires_at", &R::expires_at),
        records::field("mode", &R::mode), records::field("from", &R::from)};
};

template <>
struct klv::records::Schema<klv::remote_connect::HostPermissions> {
    using R = klv::remote_connect::HostPermissions;
    static constexpr std::string_view name = "HostPermissions";
    static constexpr auto fields = std::tuple{records::field("control", &R::control),
                                              records::field("clipboard", &R::clipboard)};
};

template <>
struct klv::records::Schema<klv::remote_connect::HostSessionEvent> {
    using R = klv::remote_connect::HostSessionEvent;
    static constexpr std::string_view name = "HostSessionEvent";
    static constexpr auto fields = std::tuple{records::field("session_id", &R::session_id),
                                              records::field("state", &R::state),
                                              records::field("peer", &R::peer),
                                              records::field("sas", &R::sas),
                                              records::field("path", &R::path),
                                              records::field("permissions", &R::permissions),
                                              records::field("view_only", &R::view_only),
                                              records::field("reason", &R::reason)};
};
