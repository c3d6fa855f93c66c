#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/shell/assets.hpp"
#include "app/shell/dialogs.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/page_scripts.hpp"
#include "app/shell/shell.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::shell {

namespace {

constexpr std::size_t kChannelWindow = 8u << 20;  // unacknowledged bytes before send() waits
constexpr std::size_t kChannelBatch = 2u << 20;   // bytes per pull
constexpr auto kLoopCallTimeout = std::chrono::seconds(30);

template <class F>
GCallback to_callback(F function) {
    return reinterpret_cast<GCallback>(function);
}

void post_to_loop(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Every string of the value redacted (nlohmann::json or the member-order keeping ordered_json).
template <class Json>
Json redact_strings(Json value, bool may_wait) {
    if (value.is_string()) {
        const auto& text = value.template get_ref<const std::string&>();
        return may_wait ? redaction::redact(text) : redaction::redact_now(text);
    }
    if (value.is_array() || value.is_object()) {
        for (auto& item : value)
            item = redact_strings(std::move(item), may_wait);
    }
    return value;
}

// A character that a JSON string holds only behind an escape.
bool escaped_in_json(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// True when every escape in the JSON text stands for a character that has to be escaped (a
// quote, a backslash or a control character), the way the dispatcher's writer escapes: then
// every other character of a string stands in the text as its own bytes.
bool only_needed_escapes(std::string_view text) {
    for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
        if (at + 1 >= text.size()) return false;
        switch (text[at + 1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                at += 2;
                break;
            case 'u':
                // \u0000 to \u001f: a control character without a short escape.
                if (at + 5 >= text.size() || text[at + 2] != '0' || text[at + 3] != '0' ||
                    (text[at + 4] != '0' && text[at + 4] != '1') ||
                    !std::isxdigit(static_cast<unsigned char>(text[at + 5])))
                    return false;
                at += 6;
                break;
            default:
                return false;
        }
    }
    return true;
}

bool known_secret_needs_escape() {
    auto r = redaction::read_registry();
    return std::any_of(r.registry.values.begin(), r.registry.values.end(), [](const auto& v) {
        return std::any_of(v.begin(), v.end(), escaped_in_json);
    });
}

// The strings of a JSON text redacted, its members in their order. When the text's only escapes
// are the needed ones and no known secret holds a character that needs one, a secret in any
// string stands in the text byte for byte: when the text holds no known secret, no string does,
// and it goes out untouched without being parsed (a file of several MiB in a reply would
// otherwise be parsed, walked and written again).
std::string redact_json_text(std::string text, bool may_wait) {
    // The secrets being loaded count in the look at their characters too.
    if (may_wait) redaction::wait_for_preload();
    if (text.find('\\') == std::string::npos ||
        (only_needed_escapes(text) && !known_secret_needs_escape())) {
        const bool secret =
            may_wait ? redaction::contains_known_secret(text) : redaction::redact_now(text) != text;
        if (!secret) return text;
    }
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    // Not JSON (never from the dispatcher): the page gets it as one string.
    if (value.is_discarded()) value = nlohmann::ordered_json(std::move(text));
    return redact_strings(std::move(value), may_wait)
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The module of our own that WebKit loads into the web process (app/web_process/), from its folder
// beside the executable. Without it the page works, only its memory after closing terminals is
// given back later.
void set_page_extension(WebKitWebContext* context) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::filesystem::path folder = exe.parent_path() / "kelvantrim-web";
    if (!std::filesystem::is_regular_file(folder / "kelvantrim-page.so", ec)) return;
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

// The page's web process gives memory back once it holds more than it needs at rest: a window
// that had ten terminals with full scrollback open and closed them again would otherwise keep
// much of their hundreds of megabytes until the system ran short. Above the conservative
// threshold WebKit releases what it can spare every few seconds (caches, the allocator's free
// pages); the strict level, where it would also collect on every poll and pause the page, stays
// far above. The process is never killed for its size.
WebKitMemoryPressureSettings* page_memory_settings() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, 4096);            // MB
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.06);  // ~245 MB
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.9);
    webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
    webkit_memory_pressure_settings_set_poll_interval(settings, 5);  // seconds
    return settings;
}

void default_opener(const std::string& uri) {
    auto scheme = uri.substr(0, uri.find(':'));
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
        startup_report::info(fmt::format("navigation to {} refused", redaction::redact_now(uri)));
        return;
    }
    if (auto opened = opener::open_uri(uri); !opened) {
        startup_report::warn(fmt::format("could not open {}: {}", redaction::redact_now(uri),
                                         opened.error().display()));
    }
}

void finish_with_status(WebKitURISchemeRequest* request, int status, std::string_view reason,
                        std::string body = {}) {
    auto* heap = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          std::string(reason).c_str());
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

// One App at a time: GTK and the custom scheme are process-wide.
std::atomic<bool> app_exists{false};

std::string content_security_policy() {
    // One origin serves everything: the page, its scripts, the channels. Images may also be
    // blobs and data URLs the page makes itself; fonts may be data URLs.
    return "default-src 'self' klv:; connect-src 'self'; font-src 'self' data:; "
           "img-src 'self' blob: data:; script-src 'self'; style-src 'self' 'unsafe-inline'";
}

bool is_own_uri(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool own = scheme != nullptr && g_ascii_strcasecmp(scheme, std::string(kScheme).c_str()) == 0 &&
               host != nullptr && std::string_view(host) == kHost &&
               g_uri_get_userinfo(parsed) == nullptr && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return own;
}

// ----- channels -----

bool valid_channel_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

struct Channel::State {
    std::string id;
    std::string label;
    mutable std::mutex mutex;
    std::condition_variable space;
    std::deque<std::string> queue;
    std::size_t queued = 0;
    std::size_t in_flight = 0;
    std::uint64_t next_seq = 0;
    bool closed = false;
    bool flush_posted = false;
    // Event-loop thread only: the page's pull that waits for data.
    WebKitURISchemeRequest* pending = nullptr;
    std::function<void()> on_finished;  // drops the channel from the app's table
};

namespace {

// Answers `request` with the next batch (or the end). Event-loop thread; takes the state lock.
bool answer_pull(Channel::State& state, WebKitURISchemeRequest* request) {
    std::string batch;
    bool end = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.queued == 0) {
            if (!state.closed) return false;
            end = true;
        } else {
            std::size_t want = std::min(state.queued, kChannelBatch);
            batch.reserve(want);
            while (batch.size() < want) {
                auto& front = state.queue.front();
                std::size_t take = std::min(front.size(), want - batch.size());
                if (take == front.size()) {
                    batch += front;
                    state.queue.pop_front();
                } else {
                    batch.append(front, 0, take);
                    front.erase(0, take);
                }
            }
            state.queued -= batch.size();
            state.in_flight = batch.size();
            ++state.next_seq;
        }
    }
    if (end) {
        finish_with_status(request, 204, "No Content");
        if (state.on_finished) state.on_finished();
        return true;
    }
    auto* heap = new std::string(std::move(batch));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return true;
}

void flush_channel(const std::shared_ptr<Channel::State>& state) {
    WebKitURISchemeRequest* request = nullptr;
    {
        std::lock_guard lock(state->mutex);
        state->flush_posted = false;
        if (state->pending == nullptr || (state->queued == 0 && !state->closed)) return;
        request = std::exchange(state->pending, nullptr);
    }
    answer_pull(*state, request);
    g_object_unref(request);
}

void schedule_flush(const std::shared_ptr<Channel::State>& state) {
    // Caller holds the state lock.
    if (state->flush_posted) return;
    state->flush_posted = true;
    post_to_loop([state] { flush_channel(state); });
}

}  // namespace

const std::string& Channel::id() const {
    return state_->id;
}
const std::string& Channel::label() const {
    return state_->label;
}
std::size_t Channel::window_bytes() {
    return kChannelWindow;
}
std::size_t Channel::batch_bytes() {
    return kChannelBatch;
}

Status Channel::send(std::string_view bytes) {
    return send(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Status Channel::send(std::span<const std::byte> bytes) {
    if (bytes.empty()) return {};
    return queue(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
}

Status Channel::try_send(std::string_view bytes) {
    if (bytes.empty()) return {};
    return queue(std::string(bytes), false);
}

Status Channel::send_frame(std::uint8_t kind, std::string_view body) {
    return queue(frame(kind, body), true);
}

Status Channel::try_send_frame(std::uint8_t kind, std::string_view body) {
    return queue(frame(kind, body), false);
}

// One queue entry per call, so that what one call sends reaches the page in one piece.
Status Channel::queue(std::string bytes, bool wait) {
    std::unique_lock lock(state_->mutex);
    auto full = [&] {
        std::size_t used = state_->queued + state_->in_flight;
        return used > 0 && used + bytes.size() > kChannelWindow;
    };
    if (!state_->closed && full()) {
        if (!wait) return fail(fmt::format("channel {}: the page is behind", state_->id));
        if (threads::is_main_thread()) {
            return fail(fmt::format("channel {}: the page is behind and the event loop cannot wait",
                                    state_->id));
        }
        state_->space.wait(lock, [&] { return state_->closed || !full(); });
    }
    if (state_->closed) return fail(fmt::format("channel {} is closed", state_->id));
    state_->queued += bytes.size();
    state_->queue.push_back(std::move(bytes));
    if (state_->pending != nullptr) schedule_flush(state_);
    return {};
}

std::string frame(std::uint8_t kind, std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(5 + body.size());
    out += static_cast<char>(kind);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xFF);
    out.append(body);
    return out;
}

void Channel::close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->space.notify_all();
    schedule_flush(state_);
}

bool Channel::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// ----- replies -----

struct Reply::State {
    std::string command;
    WebKitScriptMessageReply* reply = nullptr;  // released on the event-loop thread
};

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (state_) send(std::unexpected(DomainError::internal("command dropped its reply")));
        state_ = std::move(other.state_);
    }
    return *this;
}

Reply::~Reply() {
    if (state_) {
        send(std::unexpected(DomainError::internal(
            fmt::format("command {} ended without a reply", state_->command))));
    }
}

void Reply::send(CommandResult result) {
    if (!state_) return;
    nlohmann::json envelope;
    if (result) {
        envelope["ok"] = redact_strings(std::move(*result), !threads::is_main_thread());
    } else {
        envelope["error"] = result.error().to_json();
    }
    deliver(std::move(envelope));
}

void Reply::send_error(nlohmann::json error) {
    if (!state_) return;
    nlohmann::json envelope;
    envelope["error"] = redact_strings(std::move(error), !threads::is_main_thread());
    deliver(std::move(envelope));
}

void Reply::send_text(bool ok, std::string json_text) {
    if (!state_) return;
    std::string text = redact_json_text(std::move(json_text), !threads::is_main_thread());
    deliver_text((ok ? R"({"ok":)" : R"({"error":)") + text + "}");
}

void Reply::deliver(nlohmann::json envelope) {
    deliver_text(dump_json(envelope));
}

void Reply::deliver_text(std::string text) {
    std::shared_ptr<State> state = std::move(state_);
    state_.reset();
    post_to_loop([state, text = std::move(text)] {
        // The answer goes back as the text of the promise's rejection, which the page's side of
        // the bridge reads as the reply: a value would have to be made in the message's script
        // context, and a reply that held that context past its handler could drop the last
        // reference to it and tear WebKit's script engine down under it; a value made in a
        // context of our own belongs to another engine, whose strings WebKit must not take in.
        // A text needs no context at all.
        webkit_script_message_reply_return_error_message(state->reply, text.c_str());
        webkit_script_message_reply_unref(state->reply);
    });
}

// ----- the application -----

struct App::Impl : std::enable_shared_from_this<App::Impl> {
    struct Win {
        Impl* impl = nullptr;
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        Bounds last;
    };

    AppOptions options;
    App* self = nullptr;
    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::atomic<int> exit_code{0};
    bool tearing_down = false;
    std::map<std::string, std::unique_ptr<Win>> windows;  // event-loop thread only

    std::mutex shared_mutex;  // guards the two below, read from any thread
    std::set<std::string> labels;
    std::map<std::string, std::shared_ptr<Channel::State>> channels;

    // Pulls for a channel id that is not open yet (event-loop thread only).
    struct WaitingPull {
        WebKitURISchemeRequest* request = nullptr;  // referenced while waiting
        std::string label;                          // the pulling window
        std::string rest;
        guint timer = 0;
        bool done = false;
    };
    std::map<std::string, std::vector<std::shared_ptr<WaitingPull>>> waiting_pulls;
    void park_pull(WebKitURISchemeRequest* request, const std::string& id, std::string_view rest,
                   const std::string& label);
    void resume_pulls(const std::string& id);

    Win* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Win* find(WebKitWebView* view) {
        for (auto& [_, win] : windows) {
            if (win->view == view) return win.get();
        }
        return nullptr;
    }

    template <class F>
    auto on_loop(F&& work) -> decltype(work()) {
        using R = decltype(work());
        if (threads::is_main_thread()) return work();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post_to_loop(
            [promise, work = std::forward<F>(work)]() mutable { promise->set_value(work()); });
        if (future.wait_for(kLoopCallTimeout) != std::future_status::ready) {
            if constexpr (std::is_same_v<R, Status> || requires { typename R::error_type; }) {
                return std::unexpected(Error("the event loop did not answer in time"));
            } else {
                return R{};
            }
        }
        return future.get();
    }

    static Status no_window(const std::string& label) {
        return fail(fmt::format("there is no window labelled '{}'", label));
    }

    void serve(WebKitURISchemeRequest* request);
    void serve_channel(WebKitURISchemeRequest* request, std::string_view rest);
    void on_message(Win& win, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_dialog(Win& win, const nlohmann::json& message, Reply reply);
    void on_automation(WebKitAutomationSession* session);
    void window_destroyed(Win& win);
    // Ends the window's channels: their page is gone, so nobody will pull them again.
    void close_channels_of(const std::string& label);
    Status create_window(const WindowOptions& options);
};

void App::Impl::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_own_uri(uri)) {
        finish_with_status(request, 404, "Not Found", "unknown host");
        return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    constexpr std::string_view kChannelPrefix = "__channel/";
    if (path.starts_with(kChannelPrefix)) {
        serve_channel(request, path.substr(kChannelPrefix.size()));
        return;
    }
    if (path.empty()) path = "index.html";

    std::shared_ptr<const std::string> body;
    std::string mime;
    if (auto extra = options.extra_assets.find(std::string(path));
        extra != options.extra_assets.end()) {
        body = std::make_shared<const std::string>(extra->second);
        mime = assets::mime_for(path);
    } else {
        auto found = assets::find(path);
        if (!found) {
            startup_report::error(found.error().display());
            finish_with_status(request, 500, "Internal Server Error");
            return;
        }
        if (!*found) {
            finish_with_status(request, 404, "Not Found", "no such page asset");
            return;
        }
        body = (*found)->body;
        mime = (*found)->mime;
    }
    // The bytes stay owned by the shared pointer held in the free function's closure.
    auto* keep = new std::shared_ptr<const std::string>(body);
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers given here replace the response's own, the content type among them.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void App::Impl::serve_channel(WebKitURISchemeRequest* request, std::string_view rest) {
    auto slash = rest.find('/');
    std::string id(rest.substr(0, slash));
    std::string step(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
    std::shared_ptr<Channel::State> state;
    {
        std::lock_guard lock(shared_mutex);
        if (auto it = channels.find(id); it != channels.end()) state = it->second;
    }
    Win* win = find(webkit_uri_scheme_request_get_web_view(request));
    // The page chose the id and may pull before the command has opened it.
    if (!state && win != nullptr && valid_channel_id(id)) {
        park_pull(request, id, rest, win->label);
        return;
    }
    // A channel belongs to one window: another window's page cannot read it.
    if (!state || win == nullptr || win->label != state->label) {
        finish_with_status(request, 404, "Not Found", "no such channel");
        return;
    }
    if (step == "close") {
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            state->queue.clear();
            state->queued = 0;
            state->in_flight = 0;
            state->space.notify_all();
        }
        flush_channel(state);
        finish_with_status(request, 204, "No Content");
        return;
    }
    char* end = nullptr;
    std::uint64_t seq = std::strtoull(step.c_str(), &end, 10);
    WebKitURISchemeRequest* stale = nullptr;
    {
        std::lock_guard lock(state->mutex);
        if (step.empty() || *end != '\0' || seq != state->next_seq) {
            finish_with_status(request, 409, "Conflict", "out of order pull");
            return;
        }
        // Asking for this batch acknowledges the one before it.
        state->in_flight = 0;
        state->space.notify_all();
        stale = std::exchange(state->pending, nullptr);
    }
    if (stale != nullptr) {
        finish_with_status(stale, 409, "Conflict", "replaced by a later pull");
        g_object_unref(stale);
    }
    if (!answer_pull(*state, request)) {
        std::lock_guard lock(state->mutex);
        state->pending = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    }
}

void App::Impl::park_pull(WebKitURISchemeRequest* request, const std::string& id,
                          std::string_view rest, const std::string& label) {
    auto pull = std::make_shared<WaitingPull>();
    pull->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    pull->label = label;
    pull->rest = std::string(rest);
    struct Timer {
        std::weak_ptr<Impl> impl;
        std::string id;
        std::shared_ptr<WaitingPull> pull;
    };
    pull->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kChannelOpenWaitMs,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Timer*>(data);
            if (!t->pull->done) {
                t->pull->done = true;
                finish_with_status(t->pull->request, 404, "Not Found", "no such channel");
                g_object_unref(t->pull->request);
            }
            if (auto impl = t->impl.lock()) {
                auto& list = impl->waiting_pulls[t->id];
                std::erase(list, t->pull);
                if (list.empty()) impl->waiting_pulls.erase(t->id);
            }
            return G_SOURCE_REMOVE;
        },
        new Timer{weak_from_this(), id, pull},
        [](gpointer data) { delete static_cast<Timer*>(data); });
    waiting_pulls[id].push_back(std::move(pull));
}

void App::Impl::resume_pulls(const std::string& id) {
    auto it = waiting_pulls.find(id);
    if (it == waiting_pulls.end()) return;
    auto pulls = std::move(it->second);
    waiting_pulls.erase(it);
    for (auto& pull : pulls) {
        if (pull->done) continue;
        pull->done = true;
        g_source_remove(pull->timer);
        // Served as if it had just come: the id is open now (or it answers as for any other id).
        serve_channel(pull->request, pull->rest);
        g_object_unref(pull->request);
    }
}

void App::Impl::on_message(Win& win, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto state = std::make_shared<Reply::State>();
    state->reply = webkit_script_message_reply_ref(raw_reply);
    Reply reply(state);

    const char* page_uri = webkit_web_view_get_uri(win.view);
    if (page_uri == nullptr || !is_own_uri(page_uri)) {
        startup_report::warn(
            fmt::format("refused a command from a foreign page in window '{}'", win.label));
        reply.send(std::unexpected(DomainError::policy(
            "bridge.origin", "Commands are accepted only from the app's own pages.")));
        return;
    }
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    if (message.is_object() && message.contains("dialog")) {
        on_dialog(win, message, std::move(reply));
        return;
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
        message["cmd"].get_ref<const std::string&>().empty()) {
        reply.send(std::unexpected(
            DomainError::validation("cmd", "A command call needs a command name.")));
        return;
    }
    std::string name = message["cmd"].get<std::string>();
    state->command = name;
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        reply.send(std::unexpected(
            DomainError::validation("args", "Command arguments must be an object.")));
        return;
    }
    if (!options.on_command) {
        reply.send(std::unexpected(DomainError::internal("no command handler is installed")));
        return;
    }
    options.on_command(std::move(name), std::move(args), win.label, std::move(reply));
}

// {"dialog": "open" | "save", "title", "suggestedName", "filters": [{"name", "patterns"}]},
// answered with the chosen path or null. The bridge script builds the message; anything else in
// it is refused as a whole.
void App::Impl::on_dialog(Win& win, const nlohmann::json& message, Reply reply) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = message.find(key);
        if (it == message.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto kind = text("dialog");
    auto title = text("title");
    auto name = text("suggestedName");
    dialogs::FileOptions file;
    bool valid = kind && (*kind == "open" || *kind == "save") && title && name;
    if (auto filters = message.find("filters"); valid && filters != message.end()) {
        valid = filters->is_array();
        for (const auto& f : valid ? *filters : nlohmann::json::array()) {
            dialogs::FileFilter filter;
            valid = valid && f.is_object() && f.value("name", nlohmann::json()).is_string() &&
                    f.value("patterns", nlohmann::json()).is_array();
            if (!valid) break;
            filter.name = f["name"].get<std::string>();
            for (const auto& p : f["patterns"]) {
                valid = valid && p.is_string();
                if (valid) filter.patterns.push_back(p.get<std::string>());
            }
            file.filters.push_back(std::move(filter));
        }
    }
    if (!valid) {
        reply.send(std::unexpected(DomainError::validation(
            "dialog", "A file dialog needs a kind (open or save), a title and a name as text.")));
        return;
    }
    file.title = *title;
    file.file_name = *name;
    // Under automation no one can answer a toolkit dialog: a save goes to the folder the test
    // names (as a driven browser's downloads do), under the proposed name's last part.
    if (const char* folder = std::getenv(kAutomationSaveDirEnv); options.automation && folder) {
        std::filesystem::path chosen = std::filesystem::path(*name).filename();
        bool usable = *kind == "save" && !chosen.empty() && chosen != "." && chosen != "..";
        reply.send(usable ? nlohmann::json((std::filesystem::path(folder) / chosen).string())
                          : nlohmann::json(nullptr));
        return;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto done = [shared](std::optional<std::filesystem::path> path) {
        shared->send(path ? nlohmann::json(path->string()) : nlohmann::json(nullptr));
    };
    if (*kind == "open")
        dialogs::open_file(*self, win.label, file, std::move(done));
    else
        dialogs::save_file(*self, win.label, file, std::move(done));
}

// WebKitWebDriver's session drives the "main" window (or, without one, the first window).
void App::Impl::on_automation(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Kelvantrim");
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(app_info::kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     to_callback(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         auto* impl = static_cast<Impl*>(data);
                         Win* win = impl->find(std::string("main"));
                         if (win == nullptr && !impl->windows.empty())
                             win = impl->windows.begin()->second.get();
                         return win == nullptr ? nullptr : win->view;
                     }),
                     this);
}

void App::Impl::close_channels_of(const std::string& label) {
    std::vector<std::shared_ptr<Channel::State>> orphaned;
    {
        std::lock_guard lock(shared_mutex);
        for (auto it = channels.begin(); it != channels.end();) {
            if (it->second->label == label) {
                orphaned.push_back(it->second);
                it = channels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& state : orphaned) {
        WebKitURISchemeRequest* pending = nullptr;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            state->space.notify_all();
            pending = std::exchange(state->pending, nullptr);
        }
        if (pending != nullptr) {
            finish_with_status(pending, 410, "Gone");
            g_object_unref(pending);
        }
    }
    // Pulls of the window that still wait for their channel to open.
    for (auto& [id, pulls] : waiting_pulls) {
        for (auto& pull : pulls) {
            if (pull->done || pull->label != label) continue;
            pull->done = true;
            g_source_remove(pull->timer);
            finish_with_status(pull->request, 410, "Gone");
            g_object_unref(pull->request);
        }
        std::erase_if(pulls, [](const auto& pull) { return pull->done; });
    }
    std::erase_if(waiting_pulls, [](const auto& entry) { return entry.second.empty(); });
}

void App::Impl::window_destroyed(Win& win) {
    std::string label = win.label;
    {
        std::lock_guard lock(shared_mutex);
        labels.erase(label);
    }
    close_channels_of(label);
    auto owned = std::move(windows[label]);
    windows.erase(label);
    if (!tearing_down && options.on_window_event) {
        WindowEvent event{WindowEventKind::Destroyed, label, owned->last};
        options.on_window_event(event);
    }
}

Status App::Impl::create_window(const WindowOptions& o) {
    if (o.label.empty()) return fail("a window needs a label");
    if (windows.contains(o.label)) {
        return fail(fmt::format("a window labelled '{}' is already open", o.label));
    }
    auto win = std::make_unique<Win>();
    win->impl = this;
    win->label = o.label;
    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(win->window);
    gtk_window_set_title(window, o.title.c_str());
    gtk_window_set_default_size(window, o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (o.x && o.y) gtk_window_move(window, *o.x, *o.y);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [&](std::string_view source) {
        WebKitUserScript* script = webkit_user_script_new(
            std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    add_script(popup_guard_script());
    add_script(bridge_script());
    for (const auto& script : options.init_scripts)
        add_script(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandler).c_str(), nullptr);
    g_signal_connect(content, "script-message-with-reply-received::klv",
                     to_callback(+[](WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         auto* w = static_cast<Win*>(data);
                         w->impl->on_message(*w, value, reply);
                         return TRUE;
                     }),
                     win.get());

    // Every window shows the same origin, so a new window shares the web process of an open one
    // instead of starting its own (about a hundred megabytes each). The bridge still tells the
    // windows apart: each keeps its own content manager and message handler.
    WebKitWebView* related = nullptr;
    for (auto& [_, other] : windows) {
        if (other->view != nullptr) {
            related = other->view;
            break;
        }
    }
    const gboolean automated = options.automation ? TRUE : FALSE;
    win->view = related != nullptr
                    ? WEBKIT_WEB_VIEW(g_object_new(
                          WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                          content, "is-controlled-by-automation", automated, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(
                          WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                          content, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    g_signal_connect(
        win->view, "decide-policy",
        to_callback(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                return FALSE;
            }
            auto* w = static_cast<Win*>(data);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* raw =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            std::string uri = raw == nullptr ? "" : raw;
            bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
            if (navigation && (is_own_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            webkit_policy_decision_ignore(decision);
            if (!is_own_uri(uri) && !uri.starts_with("about:") && w->impl->options.opener) {
                w->impl->options.opener(uri);
            }
            return TRUE;
        }),
        win.get());
    g_signal_connect(win->view, "load-changed",
                     to_callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* w = static_cast<Win*>(data);
                         if (event == WEBKIT_LOAD_STARTED) w->impl->close_channels_of(w->label);
                         if (!w->impl->options.on_page_load) return;
                         if (event == WEBKIT_LOAD_STARTED) {
                             w->impl->options.on_page_load(w->label, PageLoad::Started);
                         } else if (event == WEBKIT_LOAD_FINISHED) {
                             w->impl->options.on_page_load(w->label, PageLoad::Finished);
                         }
                     }),
                     win.get());
    // The page's window.close() (a detached window whose last tab has moved away) and WebDriver
    // ending its session by closing the view: both are the user's close of the window.
    g_signal_connect(win->view, "close", to_callback(+[](WebKitWebView*, gpointer data) {
                         auto* w = static_cast<Win*>(data);
                         // Not inside the view's own signal: the close destroys it.
                         App* app = w->impl->self;
                         app->post([app, label = w->label] { (void)app->close(label); });
                     }),
                     win.get());
    g_signal_connect(
        win->view, "web-process-terminated",
        to_callback(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            auto* w = static_cast<Win*>(data);
            startup_report::warn(
                fmt::format("the page of window '{}' stopped ({})", w->label,
                            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
        }),
        win.get());
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));

    g_signal_connect(win->window, "delete-event",
                     to_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<Win*>(data);
                         if (!w->impl->options.on_window_event) return FALSE;
                         WindowEvent event{WindowEventKind::CloseRequested, w->label, w->last};
                         w->impl->options.on_window_event(event);
                         return event.cancel_close ? TRUE : FALSE;
                     }),
                     win.get());
    g_signal_connect(win->window, "destroy", to_callback(+[](GtkWidget*, gpointer data) {
                         auto* w = static_cast<Win*>(data);
                         w->impl->window_destroyed(*w);
                     }),
                     win.get());
    auto focus_cb = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
        auto* w = static_cast<Win*>(data);
        if (event->in) gtk_window_set_urgency_hint(GTK_WINDOW(w->window), FALSE);
        if (w->impl->options.on_window_event) {
            WindowEvent ev{event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused,
                           w->label, w->last};
            w->impl->options.on_window_event(ev);
        }
        return FALSE;
    };
    g_signal_connect(win->window, "focus-in-event", to_callback(focus_cb), win.get());
    g_signal_connect(win->window, "focus-out-event", to_callback(focus_cb), win.get());
    g_signal_connect(
        win->window, "configure-event",
        to_callback(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
            auto* w = static_cast<Win*>(data);
            Bounds now{event->x, event->y, event->width, event->height};
            Bounds before = std::exchange(w->last, now);
            if (!w->impl->options.on_window_event) return FALSE;
            if (now.width != before.width || now.height != before.height) {
                WindowEvent ev{WindowEventKind::Resized, w->label, now};
                w->impl->options.on_window_event(ev);
            }
            if (now.x != before.x || now.y != before.y) {
                WindowEvent ev{WindowEventKind::Moved, w->label, now};
                w->impl->options.on_window_event(ev);
            }
            return FALSE;
        }),
        win.get());

    std::string page = o.page;
    while (!page.empty() && page.front() == '/')
        page.erase(0, 1);
    webkit_web_view_load_uri(win->view, fmt::format("{}/{}", kOrigin, page).c_str());
    gtk_widget_show(GTK_WIDGET(win->view));
    if (!o.hidden) gtk_widget_show(win->window);
    {
        std::lock_guard lock(shared_mutex);
        labels.insert(o.label);
    }
    windows.emplace(o.label, std::move(win));
    return {};
}

Result<std::unique_ptr<App>> App::create(AppOptions options) {
    if (!threads::is_main_thread()) return fail("the window shell must start on the main thread");
    if (app_exists.exchange(true))
        return fail("the window shell is already running in this process");
    if (!gtk_init_check(nullptr, nullptr)) {
        app_exists = false;
        return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    }
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    if (!impl->options.opener) impl->options.opener = default_opener;
    impl->loop = g_main_loop_new(nullptr, FALSE);

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitMemoryPressureSettings* memory = page_memory_settings();
    impl->context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    set_page_extension(impl->context);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    const std::string scheme(kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        impl->context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<Impl*>(data)->serve(request);
        },
        impl.get(), nullptr);
    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(
            impl->context, "automation-started",
            to_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                static_cast<Impl*>(data)->on_automation(session);
            }),
            impl.get());
    }
    auto app = std::unique_ptr<App>(new App(impl));
    impl->self = app.get();
    return app;
}

App::App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
    impl_->tearing_down = true;
    std::vector<GtkWidget*> open;
    for (auto& [_, win] : impl_->windows)
        open.push_back(win->window);
    for (GtkWidget* w : open)
        gtk_widget_destroy(w);
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    g_object_unref(impl_->context);
    g_main_loop_unref(impl_->loop);
    app_exists = false;
}

int App::run() {
    g_main_loop_run(impl_->loop);
    return impl_->exit_code.load();
}

void App::exit(int code) {
    impl_->exit_code = code;
    GMainLoop* loop = g_main_loop_ref(impl_->loop);
    post_to_loop([loop] {
        g_main_loop_quit(loop);
        g_main_loop_unref(loop);
    });
}

void App::post(std::function<void()> work) {
    post_to_loop(std::move(work));
}

bool App::on_loop_thread() const {
    return threads::is_main_thread();
}

Status App::create_window(const WindowOptions& options) {
    return impl_->on_loop([&]() -> Status { return impl_->create_window(options); });
}

template <class F>
static Status window_op(App::Impl& impl, const std::string& label, F body) {
    return impl.on_loop([&]() -> Status {
        App::Impl::Win* win = impl.find(label);
        if (win == nullptr) return App::Impl::no_window(label);
        body(win->window, GTK_WINDOW(win->window));
        return {};
    });
}

Status App::show(const std::string& label) {
    return window_op(*impl_, label, [](GtkWidget* w, GtkWindow*) { gtk_widget_show(w); });
}
Status App::hide(const std::string& label) {
    return window_op(*impl_, label, [](GtkWidget* w, GtkWindow*) { gtk_widget_hide(w); });
}
Status App::focus(const std::string& label) {
    return window_op(*impl_, label, [](GtkWidget* w, GtkWindow* window) {
        gtk_widget_show(w);
        gtk_window_deiconify(window);
        gtk_window_present(window);
    });
}
Status App::request_attention(const std::string& label) {
    return window_op(*impl_, label, [](GtkWidget*, GtkWindow* window) {
        // The window manager marks the window (a blinking task-bar entry) without taking the
        // keyboard from whatever the user is doing; the hint is cleared when it gets focus.
        if (!gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, TRUE);
    });
}
bool App::wants_attention(const std::string& label) {
    bool urgent = false;
    (void)window_op(*impl_, label, [&](GtkWidget*, GtkWindow* window) {
        urgent = gtk_window_get_urgency_hint(window) == TRUE;
    });
    return urgent;
}
Status App::clear_attention(const std::string& label) {
    return window_op(*impl_, label, [](GtkWidget*, GtkWindow* window) {
        gtk_window_set_urgency_hint(window, FALSE);
    });
}
Status App::set_title(const std::string& label, const std::string& title) {
    return window_op(*impl_, label, [&](GtkWidget*, GtkWindow* window) {
        gtk_window_set_title(window, title.c_str());
    });
}
bool App::is_focused(const std::string& label) {
    bool active = false;
    (void)window_op(*impl_, label, [&](GtkWidget*, GtkWindow* window) {
        active = gtk_window_is_active(window) == TRUE;
    });
    return active;
}
Status App::close(const std::string& label) {
    // Runs the same path as the close button, also for a hidden window, where GTK sends no
    // delete event.
    return impl_->on_loop([&]() -> Status {
        Impl::Win* win = impl_->find(label);
        if (win == nullptr) return Impl::no_window(label);
        if (impl_->options.on_window_event) {
            WindowEvent event{WindowEventKind::CloseRequested, win->label, win->last};
            impl_->options.on_window_event(event);
            if (event.cancel_close) return {};
        }
        gtk_widget_destroy(win->window);
        return {};
    });
}
Status App::destroy(const std::string& label) {
    return window_op(*impl_, label, [](GtkWidget* w, GtkWindow*) { gtk_widget_destroy(w); });
}
Status App::set_bounds(const std::string& label, const Bounds& b) {
    if (b.width <= 0 || b.height <= 0) return fail("window bounds need a positive size");
    return window_op(*impl_, label, [&](GtkWidget*, GtkWindow* window) {
        gtk_window_move(window, b.x, b.y);
        gtk_window_resize(window, b.width, b.height);
    });
}

Result<Bounds> App::bounds(const std::string& label) {
    return impl_->on_loop([&]() -> Result<Bounds> {
        Impl::Win* win = impl_->find(label);
        if (win == nullptr) return std::unexpected(Impl::no_window(label).error());
        Bounds b;
        gtk_window_get_position(GTK_WINDOW(win->window), &b.x, &b.y);
        gtk_window_get_size(GTK_WINDOW(win->window), &b.width, &b.height);
        return b;
    });
}

bool App::is_visible(const std::string& label) {
    return impl_->on_loop([&]() -> bool {
        Impl::Win* win = impl_->find(label);
        return win != nullptr && gtk_widget_get_visible(win->window);
    });
}

void* App::native_window(const std::string& label) {
    if (!threads::is_main_thread()) return nullptr;
    Impl::Win* win = impl_->find(label);
    return win == nullptr ? nullptr : win->window;
}

std::vector<std::string> App::window_labels() {
    std::lock_guard lock(impl_->shared_mutex);
    return {impl_->labels.begin(), impl_->labels.end()};
}

std::vector<Monitor> App::monitors() {
    return impl_->on_loop([]() -> std::vector<Monitor> {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return out;
        int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            Monitor monitor;
            const char* model = gdk_monitor_get_model(m);
            monitor.name = model == nullptr ? "" : model;
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            monitor.geometry = {r.x, r.y, r.width, r.height};
            gdk_monitor_get_workarea(m, &r);
            monitor.work_area = {r.x, r.y, r.width, r.height};
            monitor.scale_factor = gdk_monitor_get_scale_factor(m);
            monitor.primary = gdk_monitor_is_primary(m);
            out.push_back(std::move(monitor));
        }
        return out;
    });
}

namespace {

// Runs the delivery script in the window of `label`, or in every window without one.
void deliver_event(const std::shared_ptr<App::Impl>& impl, std::string script,
                   std::optional<std::string> label) {
    std::weak_ptr<App::Impl> weak = impl;
    post_to_loop([weak, script = std::move(script), label = std::move(label)] {
        auto impl = weak.lock();
        if (!impl) return;
        for (auto& [l, win] : impl->windows) {
            if (label && l != *label) continue;
            webkit_web_view_evaluate_javascript(win->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

}  // namespace

Status App::emit(std::string name, std::string payload_json, std::optional<std::string> label) {
    if (label) {
        std::lock_guard lock(impl_->shared_mutex);
        if (!impl_->labels.contains(*label)) return Impl::no_window(*label);
    }
    // The delivery call is written around the payload's own text, in place, so that a large
    // payload is not copied once more on its way.
    std::string script = redact_json_text(std::move(payload_json), !threads::is_main_thread());
    const std::string head = "window.__klv && window.__klv.__deliver({\"name\":" +
                             dump_json(nlohmann::json(std::move(name))) + ",\"payload\":";
    constexpr std::string_view kTail = "});";
    script.reserve(script.size() + head.size() + kTail.size());
    script.insert(0, head);
    script.append(kTail);
    deliver_event(impl_, std::move(script), std::move(label));
    return {};
}

Result<Channel> App::open_channel(const std::string& label) {
    return open_channel(label, uuid_v4());
}

Result<Channel> App::open_channel(const std::string& label, const std::string& id) {
    if (!valid_channel_id(id)) return fail(fmt::format("'{}' is not a channel id", id));
    std::lock_guard lock(impl_->shared_mutex);
    if (!impl_->labels.contains(label)) return std::unexpected(Impl::no_window(label).error());
    if (impl_->channels.contains(id))
        return std::unexpected(
            Error(fmt::format("channel {} is already open", id), "errno", EEXIST));
    auto state = std::make_shared<Channel::State>();
    state->id = id;
    state->label = label;
    std::weak_ptr<Impl> weak = impl_;
    const Channel::State* self = state.get();
    state->on_finished = [weak, id, self] {
        if (auto impl = weak.lock()) {
            std::lock_guard inner(impl->shared_mutex);
            // Only this channel: the id may have been opened again since.
            if (auto it = impl->channels.find(id);
                it != impl->channels.end() && it->second.get() == self)
                impl->channels.erase(it);
        }
    };
    impl_->channels.emplace(state->id, state);
    // A pull that came first waits on the event loop.
    post_to_loop([weak, id] {
        if (auto impl = weak.lock()) impl->resume_pulls(id);
    });
    return Channel(state);
}

namespace testing {

Result<nlohmann::json> evaluate(App& app, const std::string& label, const std::string& body) {
    if (app.on_loop_thread())
        return fail("testing::evaluate waits for the event loop: call it elsewhere");
    struct Wait {
        std::promise<Result<nlohmann::json>> promise;
    };
    auto wait = std::make_shared<Wait>();
    auto future = wait->promise.get_future();
    auto labels = app.window_labels();
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        return fail(fmt::format("there is no window labelled '{}'", label));
    }
    std::weak_ptr<App::Impl> weak = app.impl_;
    app.post([weak, wait, label, body] {
        auto impl = weak.lock();
        App::Impl::Win* win = impl ? impl->find(label) : nullptr;
        if (win == nullptr) {
            wait->promise.set_value(fail("the window closed"));
            return;
        }
        WebKitWebView* view = win->view;
        auto* holder = new std::shared_ptr<Wait>(wait);
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    (*w)->promise.set_value(fail(fmt::format(
                        "script failed: {}", error != nullptr ? error->message : "unknown error")));
                    if (error != nullptr) g_error_free(error);
                    return;
                }
                nlohmann::json out;
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text != nullptr) {
                        out = nlohmann::json::parse(text, nullptr, false);
                        g_free(text);
                    }
                }
                g_object_unref(value);
                (*w)->promise.set_value(std::move(out));
            },
            holder);
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return fail("the page did not answer in time");
    }
    return future.get();
}

}  // namespace testing

}  // namespace klv::shell
