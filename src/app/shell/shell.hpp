#pragma once
// The window shell: GTK 3 windows that each hold one WebKitGTK 4.1 web view showing the page
// assets built into the executable, served through the application's own URI scheme.
//
// The page talks to the backend through three paths:
// - commands: `window.__klv.invoke(name, args)` returns a promise; the shell hands the call to the
//   command handler on the event-loop thread, the handler answers later (from any thread) through
//   its `Reply`, and the answer reaches the page on the event-loop thread: the JSON value resolves
//   the promise, a `DomainError` rejects it with the error's JSON object;
// - events: `App::emit` calls the page's `window.__klv.listen(name, fn)` listeners with the
//   payload as written (subsystems send through dispatch::page_events);
// - file dialogs: `window.__klv.openFile(options)` / `saveFile(options)` (a title, a suggested
//   name, filters of {name, patterns}) show the toolkit's dialog over the calling window and
//   resolve with the chosen path or null; they are not commands, and only own pages may ask;
// - channels: a byte stream per session (`App::open_channel`), pulled by the page in batches with
//   `window.__klv.channel(id, onData, onEnd)`; each pull acknowledges the batch before it, and a
//   sender blocks while too much is unacknowledged, so a fast producer cannot flood the page.
//   The page may choose the id itself and pull before the backend has opened it: a pull for an
//   id that is not open yet waits up to 10 s for it. Messages are frames (`send_frame`): 1 byte
//   of kind (0 binary, 1 JSON text in UTF-8), the body's length as 4 bytes big-endian, the body.
//
// Threads: `App::run` and every GTK call run on the main thread (the event loop). `post`, `exit`,
// `emit`, `Reply::send` and `Channel` are safe from any thread. The window operations may be
// called from any thread too: off the loop they run on it and wait for the result.
//
// Module klv_shell (src/app/shell/): the window shell: windows and web views, the page-to-backend
// bridge (commands, events, acknowledged channels; a channel may be opened under the id the page
// chose, a pull for an id not open yet waits up to 10 s, `Channel::try_send` fails at once on a
// full window, and `send_frame` queues one frame of kind, 4-byte big-endian length and body whole),
// the page (`ui/`, bundled by `cmake/page.cmake`) packed at build time by `cmake/embed_assets.py`
// into `klv_shell_assets` and served from `klv://app/`, the file-dialog bridge message, the
// toolkit's questions (`dialogs::message`, `dialogs::ask` with a safe default), WebDriver
// automation (test builds), the navigation guard, opener, dialogs, notifications (`notify::send`,
// which redacts and escapes & < > in every body once, since notification services read markup
// there), events (`emit`), the attention request (`request_attention`, the urgency hint), a view's
// close (the page's `window.close()`, WebDriver's close of the view) as the user's close of its
// window, clipboard, single instance (the runtime folder's lock and socket, and the data folder's
// own lock `instance/data.lock`, which keeps out an instance started with another runtime folder:
// `Elsewhere`), tray (loaded at run time, `TrayBackend` seam); the web context's memory-pressure
// settings, so that the page's web process releases what it can spare above about 245 MB. It is a
// window module: it is linked into kelvantrim-desktop.so.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::shell {

// The page's own scheme and origin; the bridge answers nothing else.
inline constexpr std::string_view kScheme = "klv";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "klv://app";
// The name of the script message handler behind `window.__klv.invoke`.
inline constexpr std::string_view kBridgeHandler = "klv";

// The Content-Security-Policy header sent with every page asset.
std::string content_security_policy();
// True for a URI of the page's own origin (scheme "klv", host "app", no user or port).
bool is_own_uri(std::string_view uri);
// The script run in every page before its own scripts: window.open returns null and cannot be
// redefined, so the page cannot open windows of its own.
std::string_view popup_guard_script();

struct Bounds {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Monitor {
    std::string name;  // the model or connector name; may be empty
    Bounds geometry;   // in application pixels
    Bounds work_area;  // without panels and docks
    int scale_factor = 1;
    bool primary = false;
};

struct WindowOptions {
    std::string label;  // unique among the open windows
    std::string title;
    std::string page = "index.html";  // an asset path; may carry a query or fragment
    int width = 1400;
    int height = 900;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    std::optional<int> x;  // no position: the window manager places it
    std::optional<int> y;
    bool hidden = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

struct WindowEvent {
    WindowEventKind kind;
    std::string label;
    Bounds bounds;              // current bounds (Resized, Moved)
    bool cancel_close = false;  // CloseRequested: set by the handler to keep the window open
};

enum class PageLoad { Started, Finished };

using CommandResult = std::expected<nlohmann::json, DomainError>;

// The one answer to one page call. Send it once, from any thread; a Reply dropped unsent answers
// with an internal error so that the page's promise never hangs.
class Reply {
  public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void send(CommandResult result);
    // Answers with an error value as it stands: a DomainError object already serialised, or the
    // plain text the page receives for an unknown command or an argument that cannot be read.
    void send_error(nlohmann::json error);
    // Answers with a JSON text as the dispatcher wrote it, the value (`ok`) or the error: the text
    // reaches the page as it stands, member order included, apart from the redaction of its
    // strings.
    void send_text(bool ok, std::string json_text);
    bool sent() const { return state_ == nullptr; }

  private:
    void deliver(nlohmann::json envelope);
    void deliver_text(std::string envelope);
    std::shared_ptr<State> state_;
};

// Called on the event-loop thread for every call from an own page: command name, argument object
// and the label of the calling window. It must not block: run the command elsewhere and answer
// through the Reply.
using CommandHandler =
    std::function<void(std::string name, nlohmann::json args, std::string label, Reply reply)>;

// A byte stream from the backend to one window.
class Channel {
  public:
    struct State;
    explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}

    const std::string& id() const;
    const std::string& label() const;
    // Queues bytes for the page. Blocks while more than `window_bytes()` is queued or not yet
    // acknowledged (never on the event-loop thread, where it fails instead of waiting). Fails once
    // the channel is closed: by close(), by the page, or with its window.
    Status send(std::span<const std::byte> bytes);
    Status send(std::string_view bytes);
    // As send, but fails at once, queueing nothing, while the window is full.
    Status try_send(std::string_view bytes);
    // One frame of `kind` around `body`, queued whole (frames of several senders never
    // interleave); the blocking and the failing form.
    Status send_frame(std::uint8_t kind, std::string_view body);
    Status try_send_frame(std::uint8_t kind, std::string_view body);
    // The page receives what is queued, then the end. Safe to call more than once.
    void close();
    bool closed() const;

    static std::size_t window_bytes();
    static std::size_t batch_bytes();

  private:
    Status queue(std::string bytes, bool wait);
    std::shared_ptr<State> state_;
};

// How long a pull for a channel id that is not open yet waits for it.
inline constexpr int kChannelOpenWaitMs = 10'000;
// The bytes of one frame.
std::string frame(std::uint8_t kind, std::string_view body);
// A channel id: 1 to 64 ASCII letters, digits and "-".
bool valid_channel_id(std::string_view id);

struct AppOptions {
    CommandHandler on_command;
    std::function<void(WindowEvent&)> on_window_event;
    std::function<void(const std::string& label, PageLoad)> on_page_load;
    // Receives every navigation to another origin, which the web view refuses. The default hands
    // http, https and mailto addresses to the desktop (opener::open_uri) and logs the rest.
    std::function<void(const std::string& uri)> opener;
    // Scripts run in every page after the bridge and the pop-up guard, before the page's own.
    std::vector<std::string> init_scripts;
    // Assets served beside the built-in table (they win on the same path): tools and tests.
    std::map<std::string, std::string> extra_assets;
    // Lets WebKitWebDriver drive the windows (its automation session gets the "main" window's
    // view). For end-to-end tests only: the desktop role accepts it in test builds alone. A save
    // dialog then answers at once with the folder of kAutomationSaveDirEnv (when set) and the
    // proposed name, as no one can answer a toolkit dialog through WebDriver.
    bool automation = false;
};
inline constexpr const char* kAutomationSaveDirEnv = "KLV_AUTOMATION_SAVE_DIR";

class App;
namespace testing {
Result<nlohmann::json> evaluate(App& app, const std::string& label, const std::string& body);
}

class App {
  public:
    // Initialises GTK; fails without a display. One App per process.
    static Result<std::unique_ptr<App>> create(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop on the calling (main) thread until exit(); returns the exit code.
    int run();
    // Ends run() with `code` after the work already posted. Any thread.
    void exit(int code);
    // Runs `work` on the event-loop thread, in posting order. Any thread.
    void post(std::function<void()> work);
    bool on_loop_thread() const;

    Status create_window(const WindowOptions& options);
    Status show(const std::string& label);
    Status hide(const std::string& label);
    Status focus(const std::string& label);  // shows, de-iconifies and raises
    // Asks the window manager to draw the user to the window (the urgency hint) unless it has
    // the focus already; the hint ends when it gets the focus. Unlike focus, nothing is raised.
    Status request_attention(const std::string& label);
    bool wants_attention(const std::string& label);  // the hint is set
    Status clear_attention(const std::string& label);
    Status set_title(const std::string& label, const std::string& title);
    bool is_focused(const std::string& label);  // the window is the active one
    // Asks to close, as the user's close button does: CloseRequested goes to the handler first.
    Status close(const std::string& label);
    // Closes without asking.
    Status destroy(const std::string& label);
    Result<Bounds> bounds(const std::string& label);
    Status set_bounds(const std::string& label, const Bounds& bounds);
    bool is_visible(const std::string& label);
    std::vector<std::string> window_labels();
    std::vector<Monitor> monitors();
    // Event-loop thread: the window's GtkWindow (as void*, to keep GTK out of this header), or
    // nullptr. For dialogs that need a parent.
    void* native_window(const std::string& label);

    // Sends an event to the listeners of one window, or of every window without a label.
    // `payload_json` is one JSON value as text (dispatch::page_events::Payload writes it); it
    // reaches the page as it stands, its members in their order, and is redacted as replies are:
    // parsed only when it holds an escape or a known secret. Fails only for an unknown label.
    // Any thread.
    Status emit(std::string name, std::string payload_json,
                std::optional<std::string> label = std::nullopt);

    // A new channel to the window; the page learns its id from a command's reply.
    Result<Channel> open_channel(const std::string& label);
    // A channel under the id the page chose (1 to 64 ASCII letters, digits and "-"); an id that
    // is already open fails with an error whose "errno" link carries EEXIST.
    Result<Channel> open_channel(const std::string& label, const std::string& id);

    struct Impl;

  private:
    friend Result<nlohmann::json> testing::evaluate(App&, const std::string&, const std::string&);
    explicit App(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

namespace testing {
// Runs JavaScript in the window's page and returns its result as JSON (an async function body
// may be given: `return await ...`). For tests that drive the real page.
Result<nlohmann::json> evaluate(App& app, const std::string& label, const std::string& body);
}  // namespace testing

}  // namespace klv::shell
