#include "terminal/engine/pty_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/threads.hpp"
#include "base/try.hpp"
#include "inventory/host_identity/names.hpp"
#include "os/input_encoder.hpp"
#include "os/shell.hpp"
#include "ssh/askpass_client.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/ssh_args.hpp"
#include "store/redaction/redaction.hpp"
#include "terminal/engine/channel.hpp"
#include "terminal/engine/stream_redactor.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kInputQueueBuffers = 64;
constexpr std::size_t kReadBlock = 32768;
constexpr std::uint64_t kHighWater = 2 * 1024 * 1024;
constexpr std::uint64_t kLowWater = 512 * 1024;
constexpr auto kWaitSlice = 1s;
constexpr auto kMaskFlushDelay = 150ms;
constexpr std::uint64_t kExitGraceSecs = 2;

constexpr std::string_view kIdActive = "PTY session id is already active";
constexpr std::string_view kClosedWhileStarting = "PTY session was closed while it was starting";
constexpr std::string_view kNoSuchSession = "no such pty session";
// How long a console's close or end waits for its threads to close the device.
constexpr std::chrono::milliseconds kReleaseWait{2000};
constexpr std::string_view kWriterGone = "pty writer is no longer available";
constexpr std::string_view kPtyDomain = "pty";

std::atomic<std::int64_t> g_stall_limit_ms{30'000};
std::atomic<std::int64_t> g_watcher_deadline_ms{60'000};

struct Seams {
    std::mutex mutex;
    std::function<void(std::string_view)> before_register;
    std::optional<std::string> failing_thread;
};
Seams& seams() {
    static Seams s;
    return s;
}

Result<std::thread> start_thread(std::string name, std::function<void()> body) {
    {
        std::lock_guard lock(seams().mutex);
        if (seams().failing_thread == name)
            return std::unexpected(Error::from_error_code(
                "could not start thread " + name,
                std::make_error_code(std::errc::resource_unavailable_try_again)));
    }
    return threads::spawn(std::move(name), std::move(body));
}

Error thread_error(const Error& cause) {
    return Error("could not start a terminal thread: " + cause.chain().back().message);
}

using InputSender = channel::Sender<InputBuffer>;
using InputReceiver = channel::Receiver<InputBuffer>;
using OutputItem = Result<std::string>;

struct Flow {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    bool closed = false;
    bool waiting = false;  // the output thread waits for an acknowledgement
};

struct ExitCell {
    std::mutex mutex;
    std::optional<std::uint32_t> code;
    void set_once(std::uint32_t value) {
        std::lock_guard lock(mutex);
        if (!code) code = value;
    }
    std::optional<std::uint32_t> get() {
        std::lock_guard lock(mutex);
        return code;
    }
};

// Counts the reader and the writer still holding a descriptor of the session's device. A
// console's device stays locked while any of them is open, so its close and its end are passed on
// only once both have let go: the page may reopen it as soon as it hears of either.
struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    int holders = 2;
    void let_go() {
        {
            std::lock_guard lock(mutex);
            --holders;
        }
        changed.notify_all();
    }
    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return holders <= 0; });
    }
};

}  // namespace

struct PtySession {
    std::optional<InputSender> input;
    std::shared_ptr<Flow> flow;
    std::shared_ptr<ExitCell> exit_code;
    Backend backend;
    std::uint64_t generation = 0;
    TerminalEncoding encoding = TerminalEncoding::utf_8;
    std::shared_ptr<PtyManager::ResizeSeq> resize_seq;
    std::shared_ptr<Released> released;
};

namespace {

struct Sessions {
    std::mutex mutex;
    std::map<std::string, PtySession, std::less<>> map;
};

struct StopResult {
    bool exited = false;
    std::uint32_t code = 0;
};

// Asks the child for its end for `grace_secs` whole seconds, then kills its process group and
// waits for it.
StopResult reap(pty::Child child, std::uint64_t grace_secs) {
    StopResult result;
    const auto start = std::chrono::steady_clock::now();
    const auto grace = std::chrono::seconds(grace_secs);
    while (grace_secs > 0 && std::chrono::steady_clock::now() - start < grace) {
        auto status = child.try_wait();
        if (!status) break;
        if (*status) {
            result = {true, **status};
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    child.kill();
    (void)child.wait();
    return result;
}

StopResult stop_session(PtySession session, std::uint64_t grace_secs) {
    {
        std::lock_guard lock(session.flow->mutex);
        session.flow->closed = true;
    }
    session.flow->changed.notify_all();
    StopResult result;
    if (auto* p = std::get_if<PtyBackend>(&session.backend)) {
        result = reap(std::move(p->child), grace_secs);
        p->master.hang_up();
    } else if (auto* s = std::get_if<std::shared_ptr<StreamControl>>(&session.backend)) {
        if (*s) (*s)->shutdown();
    }
    session.backend = std::shared_ptr<StreamControl>();  // drops the master
    session.input.reset();
    return result;
}

}  // namespace

struct Reservation::Map {
    std::mutex mutex;
    std::map<std::string, std::uint64_t, std::less<>> ids;
};

Reservation::~Reservation() {
    if (!map_) return;
    std::lock_guard lock(map_->mutex);
    const auto it = map_->ids.find(id_);
    if (it != map_->ids.end() && it->second == generation_) map_->ids.erase(it);
}

struct PtyManager::Impl {
    std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
    std::shared_ptr<Reservation::Map> reservations = std::make_shared<Reservation::Map>();
    std::atomic<std::uint64_t> next_generation{0};
};

bool is_pty_busy(const Error& error) {
    const auto* link = error.find(kPtyDomain);
    return link && link->message == kPtyBusyMessage;
}

PtyManager::PtyManager() : impl_(std::make_shared<Impl>()) {}

PtyManager::~PtyManager() {
    shutdown();
}

std::uint64_t PtyManager::next_generation() {
    return impl_->next_generation.fetch_add(1);
}

Result<Reservation> PtyManager::reserve(std::string_view id, std::uint64_t generation) {
    std::lock_guard sessions(impl_->sessions->mutex);
    std::lock_guard reservations(impl_->reservations->mutex);
    if (impl_->sessions->map.contains(id) || impl_->reservations->ids.contains(id))
        return fail(std::string(kIdActive));
    impl_->reservations->ids.emplace(std::string(id), generation);
    return Reservation(std::string(id), impl_->reservations, generation);
}

bool PtyManager::output_waiting(std::string_view id) const {
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(impl_->sessions->mutex);
        const auto it = impl_->sessions->map.find(id);
        if (it == impl_->sessions->map.end()) return false;
        flow = it->second.flow;
    }
    std::lock_guard lock(flow->mutex);
    return flow->waiting;
}

bool PtyManager::is_running(std::string_view id) const {
    std::lock_guard lock(impl_->sessions->mutex);
    return impl_->sessions->map.contains(id);
}

void PtyManager::close(std::string_view id) {
    std::optional<PtySession> removed;
    {
        std::lock_guard sessions(impl_->sessions->mutex);
        {
            std::lock_guard reservations(impl_->reservations->mutex);
            if (const auto it = impl_->reservations->ids.find(id);
                it != impl_->reservations->ids.end())
                impl_->reservations->ids.erase(it);
        }
        if (const auto it = impl_->sessions->map.find(id); it != impl_->sessions->map.end()) {
            removed.emplace(std::move(it->second));
            impl_->sessions->map.erase(it);
        }
    }
    if (!removed) return;
    const bool stream = std::holds_alternative<std::shared_ptr<StreamControl>>(removed->backend);
    const auto released = removed->released;
    stop_session(std::move(*removed), 0);
    // A console's device is free once this returns, so the page can open it again at once.
    if (stream && released) released->wait_for(kReleaseWait);
}

std::vector<std::string> PtyManager::running_ids() const {
    std::vector<std::string> ids;
    std::lock_guard lock(impl_->sessions->mutex);
    for (const auto& [id, session] : impl_->sessions->map)
        ids.push_back(id);
    return ids;
}

std::vector<std::string> PtyManager::shutdown() {
    std::map<std::string, PtySession, std::less<>> taken;
    {
        std::lock_guard lock(impl_->sessions->mutex);
        taken.swap(impl_->sessions->map);
    }
    std::vector<std::string> stopped;
    for (auto& [id, session] : taken) {
        stop_session(std::move(session), 0);
        stopped.push_back(id);
    }
    return stopped;
}

std::shared_ptr<PtyManager::ResizeSeq> PtyManager::resize_seq(std::string_view id) const {
    std::lock_guard lock(impl_->sessions->mutex);
    const auto it = impl_->sessions->map.find(id);
    if (it == impl_->sessions->map.end()) return nullptr;
    return it->second.resize_seq;
}

Status PtyManager::resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
    cols = std::max<std::uint16_t>(cols, 1);
    rows = std::max<std::uint16_t>(rows, 1);
    std::lock_guard lock(impl_->sessions->mutex);
    const auto it = impl_->sessions->map.find(id);
    if (it == impl_->sessions->map.end()) return fail(std::string(kNoSuchSession));
    if (const auto* p = std::get_if<PtyBackend>(&it->second.backend))
        return p->master.resize(rows, cols);
    const auto& control = std::get<std::shared_ptr<StreamControl>>(it->second.backend);
    if (!control) return {};
    return control->resize(cols, rows);
}

void PtyManager::acknowledge(std::string_view id, std::uint64_t bytes) {
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(impl_->sessions->mutex);
        const auto it = impl_->sessions->map.find(id);
        if (it == impl_->sessions->map.end()) return;
        flow = it->second.flow;
    }
    bool woke = false;
    {
        std::lock_guard lock(flow->mutex);
        const auto v = std::min(bytes, flow->sent);
        if (flow->acked < v) {
            flow->acked = v;
            woke = true;
        }
    }
    if (woke) flow->changed.notify_all();
}

Status PtyManager::write(std::string_view id, std::string_view data) {
    std::optional<InputSender> input;
    TerminalEncoding encoding;
    {
        std::lock_guard lock(impl_->sessions->mutex);
        const auto it = impl_->sessions->map.find(id);
        // A session that has ended is gone from the map, so typing into it is an error like any
        // unknown id: the page stops sending input once it has the exit message.
        if (it == impl_->sessions->map.end() || !it->second.input)
            return fail(std::string(kNoSuchSession));
        input.emplace(*it->second.input);
        encoding = it->second.encoding;
    }
    InputBuffer buffer;
    encode_input(encoding, data, buffer.text());
    const auto refused = input->try_send(buffer);
    if (!refused) return {};
    buffer.wipe();
    if (*refused == channel::SendError::full)
        return std::unexpected(Error(std::string(kPtyBusyMessage), std::string(kPtyDomain), 1));
    return fail(std::string(kWriterGone));
}

namespace {

// Everything the output thread works with.
struct OutputJob {
    std::optional<channel::Receiver<OutputItem>> items;
    std::optional<InputSender> input;
    std::string id;
    std::uint64_t generation = 0;
    std::optional<InputBuffer> mask_secret;
    std::optional<PromptWatcher> watcher;
    TerminalEncoding encoding = TerminalEncoding::utf_8;
    bool stream = false;
    std::shared_ptr<Flow> flow;
    std::shared_ptr<ExitCell> exit_code;
    std::shared_ptr<Released> released;
    std::shared_ptr<Sessions> sessions;
    PtyOutput output;
};

// Hands output to the sink, then holds back while the page is too far behind.
void emit(OutputJob& job, std::string bytes) {
    if (bytes.empty()) return;
    const auto size = bytes.size();
    job.output.sink(PtyOutputEvent{std::move(bytes)});
    Flow& flow = *job.flow;
    std::unique_lock lock(flow.mutex);
    flow.sent = size > std::numeric_limits<std::uint64_t>::max() - flow.sent
                    ? std::numeric_limits<std::uint64_t>::max()
                    : flow.sent + size;
    if (flow.sent - flow.acked <= kHighWater) return;
    const auto stall = std::chrono::milliseconds(g_stall_limit_ms.load());
    auto progress = std::chrono::steady_clock::now();
    auto last_acked = flow.acked;
    flow.waiting = true;
    while (true) {
        if (flow.closed) break;
        if (flow.sent - flow.acked <= kLowWater) break;
        if (std::chrono::steady_clock::now() - progress >= stall) {
            flow.acked = flow.sent;
            break;
        }
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            kWaitSlice, stall - (std::chrono::steady_clock::now() - progress));
        flow.changed.wait_for(lock, std::max<std::chrono::steady_clock::duration>(slice, 1ms));
        if (flow.acked != last_acked) {
            last_acked = flow.acked;
            progress = std::chrono::steady_clock::now();
        }
    }
    flow.waiting = false;
}

void run_output(OutputJob& job) {
    OutputDecoder decoder(job.encoding);
    StreamRedactor redactor(
        job.mask_secret ? std::optional<std::string_view>(job.mask_secret->view()) : std::nullopt);
    job.mask_secret.reset();
    bool clean = false;
    std::optional<std::string> read_error;
    const auto type = [&job](InputBuffer typed) {
        // A queue without a receiver hands the buffer back; dropping it wipes it.
        if (job.input) (void)job.input->send(std::move(typed));
    };
    while (true) {
        std::optional<OutputItem> item;
        if (redactor.holding()) {
            const auto got = job.items->recv_for(kMaskFlushDelay, item);
            if (got == channel::RecvStatus::timeout) {
                emit(job, redactor.flush_timed());
                continue;
            }
        } else {
            item = job.items->recv();
        }
        if (!item) break;  // closed
        if (!*item) {
            // A line or connection that failed says why; a PTY's read error is just its end.
            if (job.stream) read_error = redaction::redact((*item).error().display());
            break;
        }
        std::string& bytes = **item;
        if (bytes.empty()) {
            clean = true;
            break;
        }
        if (job.watcher) {
            job.watcher->step(bytes, type);
            if (job.watcher->done()) job.watcher.reset();
        }
        emit(job, redactor.push(decoder.decode_with(bytes, false)));
    }

    job.watcher.reset();
    job.input.reset();
    job.items.reset();
    std::string tail = redactor.push(decoder.decode_with({}, true));
    tail += redactor.flush_final();
    if (!tail.empty()) job.output.sink(PtyOutputEvent{std::move(tail)});

    std::optional<PtySession> own;
    {
        std::lock_guard lock(job.sessions->mutex);
        const auto it = job.sessions->map.find(job.id);
        if (it != job.sessions->map.end() && it->second.generation == job.generation) {
            own.emplace(std::move(it->second));
            job.sessions->map.erase(it);
        }
    }
    if (own) {
        const auto stopped = stop_session(std::move(*own), kExitGraceSecs);
        if (stopped.exited)
            job.exit_code->set_once(stopped.code);
        else if (clean && job.stream)
            job.exit_code->set_once(0);
        if (job.output.on_exit && *job.output.on_exit) (*job.output.on_exit)();
    }
    // The session's input is closed by now, so the input thread is on its way out; a blocked
    // write was woken by the close.
    if (job.stream && job.released) job.released->wait_for(kReleaseWait);
    job.output.sink(PtyExitEvent{job.exit_code->get(), std::move(read_error)});
}

}  // namespace

Status PtyManager::run_session(std::string_view id, std::uint64_t generation,
                               Reservation reservation, SessionParts parts, PtyOutput output) {
    auto [input_tx, input_rx] = channel::make<InputBuffer>(kInputQueueBuffers);

    PtySession session;
    session.flow = std::make_shared<Flow>();
    session.exit_code = std::make_shared<ExitCell>();
    session.backend = std::move(parts.backend);
    session.generation = generation;
    session.encoding = parts.encoding;
    session.resize_seq = std::make_shared<ResizeSeq>();

    const auto released = std::make_shared<Released>();
    session.released = released;
    {
        struct InputJob {
            InputReceiver rx;
            std::unique_ptr<pty::ByteWriter> writer;
            std::shared_ptr<Released> released;
            void let_go() {
                if (!writer) return;
                writer.reset();
                released->let_go();
            }
            InputJob(InputReceiver r, std::unique_ptr<pty::ByteWriter> w,
                     std::shared_ptr<Released> holders)
                : rx(std::move(r)), writer(std::move(w)), released(std::move(holders)) {}
            InputJob(const InputJob&) = delete;
            InputJob& operator=(const InputJob&) = delete;
            ~InputJob() { let_go(); }
        };
        auto job =
            std::make_shared<InputJob>(std::move(input_rx), std::move(parts.writer), released);
        auto started = start_thread("pty-in", [job] {
            while (auto buffer = job->rx.recv()) {
                auto written = job->writer->write_all(buffer->view());
                if (written) written = job->writer->flush();
                buffer->wipe();
                if (!written) break;
            }
            job->let_go();
        });
        if (!started) {
            job.reset();
            stop_session(std::move(session), 0);
            return std::unexpected(thread_error(started.error()));
        }
        started->detach();
    }
    InputSender output_input(input_tx);
    session.input.emplace(std::move(input_tx));
    const auto flow = session.flow;
    const auto exit_code = session.exit_code;
    const bool stream = std::holds_alternative<std::shared_ptr<StreamControl>>(session.backend);

    {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(seams().mutex);
            hook = seams().before_register;
        }
        if (hook) hook(id);
    }
    bool registered = false;
    {
        std::lock_guard sessions(impl_->sessions->mutex);
        std::lock_guard reservations(impl_->reservations->mutex);
        const auto it = impl_->reservations->ids.find(id);
        if (it != impl_->reservations->ids.end() && it->second == generation) {
            impl_->reservations->ids.erase(it);
            impl_->sessions->map.emplace(std::string(id), std::move(session));
            registered = true;
        }
    }
    if (!registered) {
        stop_session(std::move(session), 0);
        return fail(std::string(kClosedWhileStarting));
    }
    { [[maybe_unused]] const Reservation done = std::move(reservation); }

    // A thread that cannot start ends the session again, without any event.
    const auto unregister = [&] {
        std::optional<PtySession> own;
        {
            std::lock_guard lock(impl_->sessions->mutex);
            const auto it = impl_->sessions->map.find(id);
            if (it != impl_->sessions->map.end() && it->second.generation == generation) {
                own.emplace(std::move(it->second));
                impl_->sessions->map.erase(it);
            }
        }
        if (own) stop_session(std::move(*own), 0);
    };

    // A few blocks of room let the reader keep draining the terminal while the output thread
    // works on the last block; the page's acknowledgements still bound what is sent.
    auto [items_tx, items_rx] = channel::make<OutputItem>(4);
    {
        struct ReadJob {
            std::unique_ptr<pty::ByteReader> reader;
            channel::Sender<OutputItem> tx;
            std::shared_ptr<Released> released;
            void let_go() {
                if (!reader) return;
                reader.reset();
                released->let_go();
            }
            ReadJob(std::unique_ptr<pty::ByteReader> r, channel::Sender<OutputItem> sender,
                    std::shared_ptr<Released> holders)
                : reader(std::move(r)), tx(std::move(sender)), released(std::move(holders)) {}
            ReadJob(const ReadJob&) = delete;
            ReadJob& operator=(const ReadJob&) = delete;
            ~ReadJob() { let_go(); }
        };
        auto job =
            std::make_shared<ReadJob>(std::move(parts.reader), std::move(items_tx), released);
        auto started = start_thread("pty-read", [job] {
            while (true) {
                std::string block(kReadBlock, '\0');
                auto n = job->reader->read(block);
                // The reader lets go of its descriptor before the end is passed on: a serial
                // port stays locked while any copy is open, and the page may reopen it as soon
                // as it hears of the end.
                if (!n) {
                    job->let_go();
                    (void)job->tx.send(OutputItem(std::unexpected(std::move(n.error()))));
                    return;
                }
                block.resize(*n);
                const bool end = *n == 0;
                if (end) job->let_go();
                if (job->tx.send(OutputItem(std::move(block)))) return;  // nobody takes it
                if (end) return;
            }
        });
        if (!started) {
            job.reset();
            unregister();
            return std::unexpected(thread_error(started.error()));
        }
        started->detach();
    }

    auto job = std::make_shared<OutputJob>();
    job->items.emplace(std::move(items_rx));
    job->input.emplace(std::move(output_input));
    job->id = std::string(id);
    job->generation = generation;
    job->mask_secret = std::move(parts.mask_secret);
    job->watcher = std::move(parts.watcher);
    job->encoding = parts.encoding;
    job->stream = stream;
    job->flow = flow;
    job->exit_code = exit_code;
    job->released = released;
    job->sessions = impl_->sessions;
    job->output = std::move(output);
    auto started = start_thread("pty-out", [job] { run_output(*job); });
    if (!started) {
        job.reset();
        unregister();
        return std::unexpected(thread_error(started.error()));
    }
    started->detach();
    return {};
}

Status PtyManager::spawn_command(std::string_view id, SpawnSpec spec, PtyOutput output) {
    std::optional<InputBuffer> password;
    if (spec.password) {
        password.emplace(*spec.password);
        vault_crypto::wipe(spec.password->data(), spec.password->capacity());
        spec.password.reset();
    }
    const auto generation = next_generation();
    auto reservation = KLV_TRY(reserve(id, generation));

    auto master = KLV_TRY(
        pty::open(std::max<std::uint16_t>(spec.rows, 1), std::max<std::uint16_t>(spec.cols, 1)));
    auto env = pty::current_environment();
    // Every prompt of an interactive terminal stays in the terminal.
    pty::unset_var(env, ssh_manager::kAskpassRequireVar);
    pty::unset_var(env, askpass::kEndpointVar);
    pty::unset_var(env, askpass::kTokenVar);
    pty::set_var(env, "TERM", "xterm-256color");
    pty::set_var(env, "COLORTERM", "truecolor");
    for (const auto& [name, value] : spec.env)
        pty::set_var(env, name, value);

    std::optional<PromptWatcher> watcher;
    if (password)
        watcher.emplace(
            password->view(), std::move(spec.prompt_targets),
            PromptWatcher::Clock::now() + std::chrono::milliseconds(g_watcher_deadline_ms.load()));

    auto child =
        KLV_TRY(pty::spawn(master.slave_path(), spec.program, spec.args, env, spec.start_folder));
    auto reader = master.reader();
    auto writer = reader ? master.writer() : Result<std::unique_ptr<pty::ByteWriter>>(nullptr);
    if (!reader || !writer) {
        reap(std::move(child), 0);
        return std::unexpected(!reader ? std::move(reader.error()) : std::move(writer.error()));
    }

    SessionParts parts;
    parts.mask_secret = std::move(password);
    parts.reader = std::move(*reader);
    parts.writer = std::move(*writer);
    parts.watcher = std::move(watcher);
    parts.backend = PtyBackend{std::move(master), std::move(child)};
    parts.encoding = spec.encoding;
    return run_session(id, generation, std::move(reservation), std::move(parts), std::move(output));
}

std::string mosh_ssh_text(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text += ' ';
        const bool quote = std::any_of(arg.begin(), arg.end(), [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                   c == '"' || c == '\'' || c == '\\';
        });
        if (!quote) {
            text += arg;
            continue;
        }
        text += '"';
        for (const char c : arg) {
            if (c == '\\' || c == '"') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text;
}

namespace {

bool locale_set() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

TerminalEncoding encoding_of(models::TerminalEncoding encoding) {
    using M = models::TerminalEncoding;
    using E = TerminalEncoding;
    switch (encoding) {
        case M::iso_8859_1:
            return E::iso_8859_1;
        case M::windows_1252:
            return E::windows_1252;
        case M::koi8_r:
            return E::koi8_r;
        case M::shift_jis:
            return E::shift_jis;
        case M::gbk:
            return E::gbk;
        case M::euc_kr:
            return E::euc_kr;
        case M::windows_1256:
            return E::windows_1256;
        case M::utf_8:
            return E::utf_8;
    }
    return E::utf_8;
}

Result<SpawnSpec> terminal_spawn_spec(const models::Server& server, bool username_override,
                                      std::optional<std::string> remote_command, std::uint16_t cols,
                                      std::uint16_t rows) {
    SpawnSpec spec;
    spec.cols = cols;
    spec.rows = rows;
    if (server.ssh_options.mosh && !remote_command) {
        const auto mosh = platform::find_in_path("mosh");
        if (!mosh) return fail(std::string(kMoshMissingMessage));
        std::vector<std::string> ssh{"ssh"};
        auto base = KLV_TRY(ssh_manager::base_opts_for(server, server.route, true));
        ssh.insert(ssh.end(), std::make_move_iterator(base.begin()),
                   std::make_move_iterator(base.end()));
        KLV_TRY(ssh_manager::push_login_args(server, ssh));
        const bool proxied = std::any_of(ssh.begin(), ssh.end(), [](const std::string& a) {
            return a.starts_with("ProxyCommand=");
        });
        if (proxied && server.route.empty()) {
            ssh.emplace_back("-o");
            ssh.push_back("HostKeyAlias=" +
                          host_identity::known_hosts_target(server.host, server.port));
        }
        spec.program = mosh->string();
        spec.args.push_back("--ssh=" + mosh_ssh_text(ssh));
        if (proxied) spec.args.emplace_back("--experimental-remote-ip=local");
        spec.args.emplace_back("--");
        spec.args.push_back(server.username + "@" + server.host);
        if (!locale_set()) spec.env.emplace_back("LC_CTYPE", "C.UTF-8");
        spec.encoding = TerminalEncoding::utf_8;
    } else {
        auto command = KLV_TRY(ssh_manager::interactive_argv_via(server, server.route));
        spec.program = std::move(command.program);
        spec.args = std::move(command.args);
        if (remote_command) spec.args.push_back(std::move(*remote_command));
        spec.encoding = encoding_of(server.console_options.encoding);
    }

    const bool password_login = server.auth_type == "password";
    if (!(username_override && password_login)) {
        auto stored = KLV_TRY(ssh_manager::interactive_password(server));
        if (stored) {
            spec.password.emplace(stored->password.begin(), stored->password.end());
            spec.prompt_targets = std::move(stored->targets);
            // Behind bastions the hops sign in on the same terminal, and a bastion that falls
            // back to a password prompt must not get the server's password: only the prompt
            // naming the server as ssh shows it (its route name) is answered.
            if (password_login && !server.route.empty())
                spec.prompt_targets =
                    std::vector<std::string>{ssh_manager::prompt_asker(server, server.route)};
        }
    }
    return spec;
}

Status PtyManager::spawn(std::string_view id, const models::Server& server, bool username_override,
                         std::optional<std::string> remote_command, std::uint16_t cols,
                         std::uint16_t rows, PtyOutput output) {
    auto spec = KLV_TRY(
        terminal_spawn_spec(server, username_override, std::move(remote_command), cols, rows));
    return spawn_command(id, std::move(spec), std::move(output));
}

namespace testing {
void set_stall_limit(std::chrono::milliseconds limit) {
    g_stall_limit_ms = limit.count();
}
void set_watcher_deadline(std::chrono::milliseconds deadline) {
    g_watcher_deadline_ms = deadline.count();
}
void set_before_register(std::function<void(std::string_view id)> hook) {
    std::lock_guard lock(seams().mutex);
    seams().before_register = std::move(hook);
}
bool output_waiting(const PtyManager& manager, std::string_view id) {
    return manager.output_waiting(id);
}
void set_failing_thread(std::optional<std::string> name) {
    std::lock_guard lock(seams().mutex);
    seams().failing_thread = std::move(name);
}
}  // namespace testing

}  // namespace klv
