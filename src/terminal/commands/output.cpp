#include "terminal/commands/output.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/try.hpp"
#include "recording/registry.hpp"
#include "store/rows/rows.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::commands::pty {

namespace {

using dispatch::FrameKind;
using dispatch::OutputChannel;

std::string exit_text(std::optional<std::uint32_t> code,
                      const std::optional<std::string>& error = std::nullopt,
                      const std::optional<std::string>& refused = std::nullopt) {
    nlohmann::ordered_json message;
    message["exit"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
    if (error) message["error"] = *error;
    if (refused) message["refused"] = nlohmann::ordered_json::parse(*refused);
    return dispatch::Outcome::json_text(message);
}

// The map of sinks. Never destroyed: an output thread may still reach it while the process ends.
struct Outputs {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<OutputSink>, std::less<>> sinks;
};

Outputs& outputs() {
    static auto* map = new Outputs;
    return *map;
}

}  // namespace

Frame channel_message(const PtyEvent& event) {
    if (const auto* out = std::get_if<PtyOutputEvent>(&event))
        return {FrameKind::binary, out->bytes};
    const auto& end = std::get<PtyExitEvent>(event);
    return {FrameKind::json, exit_text(end.code, end.error)};
}

void OutputSink::output(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    total_sent_ += bytes.size();
    backlog_bytes_ += bytes.size();
    backlog_.emplace_back(bytes);
    while (backlog_bytes_ > kBacklogLimit && backlog_.size() >= 2) {
        backlog_bytes_ -= backlog_.front().size();
        backlog_.pop_front();
    }
    // A chunk the page cannot take now would leave a gap it cannot see: end the channel instead,
    // and the page's re-attach replays from the backlog.
    if (channel_ && !channel_->try_send_frame(FrameKind::binary, bytes)) channel_->close();
}

void OutputSink::exit(std::optional<std::uint32_t> code, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    exit_ = code;
    exit_error_ = std::move(error);
    if (!channel_) return;
    (void)channel_->try_send_frame(FrameKind::json, exit_text(code, exit_error_, refused_));
    // Nothing follows the exit message.
    channel_->close();
}

void OutputSink::refuse(const DomainError& refusal) {
    std::lock_guard lock(mutex_);
    if (!exit_) refused_ = refusal.to_json_text();
}

Status OutputSink::take_over(std::shared_ptr<OutputChannel> channel) {
    std::shared_ptr<OutputChannel> old;
    {
        std::lock_guard lock(mutex_);
        std::string joined;
        joined.reserve(backlog_bytes_);
        for (const auto& chunk : backlog_)
            joined += chunk;
        nlohmann::ordered_json replay;
        replay["replay"] = base64::encode(reinterpret_cast<const std::uint8_t*>(joined.data()),
                                          joined.size(), true);
        replay["sent"] = total_sent_;
        KLV_TRY(channel->try_send_frame(FrameKind::json, dispatch::Outcome::json_text(replay)));
        if (exit_) {
            KLV_TRY(
                channel->try_send_frame(FrameKind::json, exit_text(*exit_, exit_error_, refused_)));
            channel->close();
        }
        old = std::exchange(channel_, std::move(channel));
    }
    // The old page can tell a take-over from a broken channel, which it would re-attach.
    if (old) {
        (void)old->try_send_frame(FrameKind::json, R"({"moved":true})");
        old->close();
    }
    return {};
}

OutputSink::View OutputSink::view() const {
    std::lock_guard lock(mutex_);
    return View{total_sent_, backlog_bytes_, backlog_.size(), exit_.has_value(),
                exit_ ? *exit_ : std::nullopt};
}

void OutputSink::close_channel() {
    std::lock_guard lock(mutex_);
    if (channel_) channel_->close();
}

std::shared_ptr<OutputSink> output_sink(std::string_view session_id,
                                        std::shared_ptr<OutputChannel> channel) {
    auto sink = std::make_shared<OutputSink>(std::move(channel));
    auto& map = outputs();
    std::shared_ptr<OutputSink> replaced;  // released outside the map lock
    std::lock_guard lock(map.mutex);
    auto [it, added] = map.sinks.try_emplace(std::string(session_id), sink);
    if (!added) replaced = std::exchange(it->second, sink);
    return sink;
}

void forget_sink(std::string_view session_id, const std::shared_ptr<OutputSink>& sink) {
    auto& map = outputs();
    std::lock_guard lock(map.mutex);
    auto it = map.sinks.find(session_id);
    if (it != map.sinks.end() && it->second == sink) map.sinks.erase(it);
}

std::shared_ptr<OutputSink> find_sink(std::string_view session_id) {
    auto& map = outputs();
    std::lock_guard lock(map.mutex);
    auto it = map.sinks.find(session_id);
    return it == map.sinks.end() ? nullptr : it->second;
}

std::shared_ptr<OutputSink> take_sink(std::string_view session_id) {
    auto& map = outputs();
    std::lock_guard lock(map.mutex);
    auto it = map.sinks.find(session_id);
    if (it == map.sinks.end()) return nullptr;
    auto sink = std::move(it->second);
    map.sinks.erase(it);
    return sink;
}

namespace {

// What a session's output reaches. The output thread may still deliver the end after the
// engine was shut down, so the states are held weakly, looked up once when the session starts.
struct SessionOutput {
    std::weak_ptr<session_recording::SessionRecordings> recordings;
    std::string id;
    std::shared_ptr<OutputSink> sink;
    std::shared_ptr<terminal::screen::ScreenEntry> screen;
    std::shared_ptr<session_recording::Slot> slot;

    void operator()(const PtyEvent& event) const {
        if (const auto* out = std::get_if<PtyOutputEvent>(&event)) {
            // The screen and the recording take each chunk under the recorder's lock, so that a
            // recording that starts with a picture of the screen records exactly what came after.
            std::unique_lock<std::mutex> recording;
            if (slot) recording = std::unique_lock(slot->recorder_lock);
            if (screen) {
                std::lock_guard lock(screen->mutex);
                terminal::screen::append_output(*screen, out->bytes);
            }
            if (slot) session_recording::record_output_locked(*slot, out->bytes);
            if (recording) recording.unlock();
            sink->output(out->bytes);
            return;
        }
        if (screen) {
            std::lock_guard lock(screen->mutex);
            screen->exited = true;
        }
        if (slot) {
            if (auto registry = recordings.lock())
                (void)registry->detach_if_same(id, slot);
            else
                (void)session_recording::finish_slot(*slot);
        }
        const auto& end = std::get<PtyExitEvent>(event);
        sink->exit(end.code, end.error);
    }
};

void close_row(AppState& state, std::string_view session_id) {
    auto db = state.db.lock();
    (void)database::close_session(*db, session_id);
}

}  // namespace

PtyOutput channel_output(dispatch::AppHandle app, std::string session_id,
                         std::shared_ptr<OutputSink> sink,
                         std::shared_ptr<terminal::screen::ScreenEntry> screen,
                         std::shared_ptr<session_recording::Slot> slot) {
    std::weak_ptr<AppState> state;
    std::weak_ptr<session_recording::SessionRecordings> recordings;
    if (app.states != nullptr) {
        state = app.states->get<AppState>();
        recordings = app.states->get<session_recording::SessionRecordings>();
    }
    if (slot && screen) {
        std::lock_guard lock(slot->recorder_lock);
        slot->first_frame = [entry = std::weak_ptr(screen)] {
            auto held = entry.lock();
            return held ? terminal::screen::redraw(*held) : std::string();
        };
    }
    PtyOutput output;
    output.on_exit = std::make_shared<std::function<void()>>([state, id = session_id] {
        if (auto held = state.lock()) close_row(*held, id);
    });
    output.sink = [step = SessionOutput{std::move(recordings), std::move(session_id),
                                        std::move(sink), std::move(screen),
                                        std::move(slot)}](PtyEvent event) { step(event); };
    return output;
}

void record_pty_session_closed(dispatch::AppHandle app, std::string_view session_id) {
    if (app.states == nullptr) return;
    if (auto state = app.states->get<AppState>()) close_row(*state, session_id);
}

}  // namespace klv::commands::pty
