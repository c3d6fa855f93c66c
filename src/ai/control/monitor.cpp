#include "ai/control/monitor.hpp"

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ai_control::monitor {

namespace {

bool folds(std::string_view tool) {
    return tool == "read_screen" || tool == "list_sessions" || tool == "list_servers";
}

// The first `limit` characters of valid text and whether anything was left out.
std::string first_chars(std::string_view text, std::size_t limit, bool& cut) {
    std::size_t i = 0;
    std::size_t n = 0;
    while (i < text.size() && n < limit) {
        std::size_t len = 0;
        (void)utf8::decode_at(text, i, len);
        i += len == 0 ? 1 : len;
        ++n;
    }
    cut = i < text.size();
    return std::string(text.substr(0, i));
}

}  // namespace

ActivityEntry ActivityLog::record(ActivityEntry entry) {
    redaction::wait_for_preload();
    bool cut = false;
    std::string summary = first_chars(redaction::redact_now(entry.summary), kMaxSummaryChars, cut);
    if (cut) summary += "\u2026";
    entry.summary = std::move(summary);
    std::lock_guard hold(mutex_);
    if (!lines_.empty() && folds(entry.tool) && entry.outcome == Outcome::ok) {
        auto& last = lines_.back();
        if (last.outcome == Outcome::ok && last.tool == entry.tool &&
            last.session_id == entry.session_id) {
            const std::uint64_t add = entry.count == 0 ? 1 : entry.count;
            last.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                std::uint64_t{last.count} + add, std::numeric_limits<std::uint32_t>::max()));
            last.at_ms = entry.at_ms;
            last.summary = entry.summary;
            return last;
        }
    }
    if (lines_.size() >= kMaxLines) lines_.pop_front();
    lines_.push_back(entry);
    return entry;
}

std::vector<ActivityEntry> ActivityLog::newest_first() const {
    std::lock_guard hold(mutex_);
    return {lines_.rbegin(), lines_.rend()};
}

std::string clean_client_field(std::string_view text) {
    const std::string valid = utf8::to_lossy(text);
    std::string kept;
    std::size_t i = 0;
    std::size_t n = 0;
    while (i < valid.size() && n < 64) {
        const char32_t c = utf8::next_scalar(valid, i);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        utf8::append(kept, c);
        ++n;
    }
    return std::string(utf8::trim_end(utf8::trim_start(kept)));
}

void AiSessions::add(AiSession session) {
    std::lock_guard hold(mutex_);
    std::erase_if(sessions_,
                  [&](const AiSession& s) { return s.session_id == session.session_id; });
    if (sessions_.size() >= kMaxSessions) sessions_.pop_front();
    sessions_.push_back(std::move(session));
}

bool AiSessions::contains(std::string_view session_id) const {
    std::lock_guard hold(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const AiSession& s) { return s.session_id == session_id; });
}

std::vector<AiSessionInfo> AiSessions::list(
    const std::function<bool(const std::string&)>& exited) const {
    std::lock_guard hold(mutex_);
    std::vector<AiSessionInfo> out;
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
        out.push_back(
            {it->session_id, it->kind, it->server_name, exited ? exited(it->session_id) : false});
    return out;
}

}  // namespace klv::ai_control::monitor
