#include "ai/control/approval.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "audit_log/writer.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ai_control::approval {

namespace {

std::size_t char_count(std::string_view text) {
    std::size_t i = 0;
    std::size_t n = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        (void)utf8::decode_at(text, i, len);
        i += len == 0 ? 1 : len;
        ++n;
    }
    return n;
}

bool plain_space(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U' ';
}

}  // namespace

std::string_view action_word(ApprovalAction a) {
    for (const auto& [v, w] : records::Enum<ApprovalAction>::values)
        if (v == a) return w;
    return "read";
}
std::string_view reason_word(Reason r) {
    for (const auto& [v, w] : records::Enum<Reason>::values)
        if (v == r) return w;
    return "permission";
}
std::string_view decision_text(Decision d) {
    switch (d) {
        case Decision::approved:
            return "approved";
        case Decision::declined:
            return "declined";
        case Decision::timed_out:
            return "timed out";
        case Decision::cancelled:
            return "cancelled";
    }
    return "declined";
}

std::string request_json(const ApprovalRequest& request) {
    return records::write(request);
}

bool Approvals::send(const std::shared_ptr<Slot>& slot, Answer answer) {
    {
        std::lock_guard hold(slot->mutex);
        if (!slot->waiting) return false;
        slot->answer = answer;
    }
    slot->cv.notify_all();
    return true;
}

Decision Approvals::ask(const Hooks& hooks, const ApprovalAsk& ask, std::stop_token stop,
                        const Tick& tick) {
    const std::size_t chars = char_count(ask.detail);
    auto shown = displayable_detail(ask.detail);
    if (!std::holds_alternative<std::string>(shown)) return Decision::declined;
    ApprovalRequest request{.id = uuid_v4(),
                            .action = ask.action,
                            .title = ask.title,
                            .server_id = ask.server_id,
                            .server_name = ask.server_name,
                            .environment = ask.environment,
                            .detail = std::get<std::string>(shown),
                            .detail_chars = chars,
                            .reasons = ask.reasons,
                            .expires_at_ms = clock_->wall_ms() + kLimitMs,
                            .command = ask.command};
    auto slot = std::make_shared<Slot>();
    // The wait is counted from before the request can be seen in the queue.
    const auto started = clock_->now();
    {
        std::unique_lock hold(mutex_);
        if (full_access_.load()) {
            hold.unlock();
            audit_log::writer::emit(decision_event(request, Decision::approved, true));
            return Decision::approved;
        }
        // A looping agent must not bury the operator under questions.
        if (queue_.size() >= kMaxWaiting) return Decision::declined;
        queue_.emplace(request.id, Pending{request, slot});
    }
    if (hooks.emit) hooks.emit("ai-control://approval", request_json(request));
    if (hooks.attention) hooks.attention(&request);

    bool stopped = false;
    std::stop_callback on_stop(stop, [slot, &stopped] {
        {
            std::lock_guard hold(slot->mutex);
            stopped = true;
        }
        slot->cv.notify_all();
    });
    Decision decision = Decision::declined;
    bool with_full_access = false;
    {
        const auto deadline = started + std::chrono::milliseconds(kLimitMs);
        auto done = [&] { return slot->answer.has_value() || slot->closed || stopped; };
        std::unique_lock hold(slot->mutex);
        bool ended = false;
        // The polls keep their own beat from the start, so a clock that jumps gets every poll
        // it passed, each at the time it is made.
        auto next_poll = started + kPoll;
        for (;;) {
            const auto until = tick ? std::min(deadline, next_poll) : deadline;
            ended = clock_->wait_until(slot->cv, hold, until, done);
            if (ended || clock_->now() >= deadline) break;
            if (clock_->now() < next_poll) continue;
            next_poll += kPoll;
            // The tick may stop the wait, whose callback takes this lock.
            hold.unlock();
            tick(clock_->now() - started);
            hold.lock();
        }
        slot->waiting = false;
        if (slot->answer) {
            decision = slot->answer->approved ? Decision::approved : Decision::declined;
            with_full_access = slot->answer->approved && slot->answer->full_access;
        } else if (stopped) {
            decision = Decision::cancelled;
        } else if (!ended) {
            decision = Decision::timed_out;
        }
    }
    {
        std::lock_guard hold(mutex_);
        queue_.erase(request.id);
    }
    if (hooks.emit)
        hooks.emit("ai-control://approval-resolved",
                   nlohmann::json{{"id", request.id}, {"approved", decision == Decision::approved}}
                       .dump());
    if (hooks.attention) hooks.attention(nullptr);
    audit_log::writer::emit(decision_event(request, decision, with_full_access));
    return decision;
}

std::vector<ApprovalRequest> Approvals::pending() const {
    std::vector<ApprovalRequest> out;
    {
        std::lock_guard hold(mutex_);
        for (const auto& [id, p] : queue_)
            out.push_back(p.request);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.expires_at_ms < b.expires_at_ms;
    });
    return out;
}

std::size_t Approvals::count() const {
    std::lock_guard hold(mutex_);
    return queue_.size();
}

bool Approvals::full() const {
    return count() >= kMaxWaiting;
}

bool Approvals::answer(const std::string& id, Answer answer) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard hold(mutex_);
        auto it = queue_.find(id);
        if (it == queue_.end()) return false;
        slot = it->second.slot;
        queue_.erase(it);
    }
    return send(slot, answer);
}

void Approvals::decline_all() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard hold(mutex_);
        full_access_.store(false);
        for (auto& [id, p] : queue_)
            slots.push_back(p.slot);
        queue_.clear();
    }
    for (const auto& s : slots)
        send(s, Answer{false, false});
}

bool Approvals::swap_full_access(bool on, const std::optional<std::string>& id) {
    std::shared_ptr<Slot> slot;
    bool previous = false;
    {
        std::lock_guard hold(mutex_);
        previous = full_access_.exchange(on);
        if (on && id) {
            if (auto it = queue_.find(*id); it != queue_.end()) {
                slot = it->second.slot;
                queue_.erase(it);
            }
        }
    }
    if (slot) send(slot, Answer{true, true});
    return previous;
}

Verdict decide(const Permissions& permissions, Capability capability, bool destructive,
               bool production) {
    const Mode mode = permissions.mode(capability);
    if (mode == Mode::deny) return {Verdict::Kind::deny, {}};
    std::vector<Reason> reasons;
    if (mode == Mode::ask)
        reasons.push_back(capability == Capability::open ? Reason::new_connection
                                                         : Reason::permission);
    if (destructive) reasons.push_back(Reason::destructive);
    if ((capability == Capability::input || capability == Capability::open ||
         capability == Capability::run) &&
        production && permissions.production_always_ask)
        reasons.push_back(Reason::production);
    if (reasons.empty()) return {Verdict::Kind::allow, {}};
    return {Verdict::Kind::ask, std::move(reasons)};
}

Verdict ask_also(Verdict verdict, const std::vector<std::pair<bool, Reason>>& extra) {
    if (verdict.kind == Verdict::Kind::deny) return verdict;
    std::vector<Reason> reasons = std::move(verdict.reasons);
    for (const auto& [cond, reason] : extra)
        if (cond) reasons.push_back(reason);
    if (reasons.empty()) return {Verdict::Kind::allow, {}};
    return {Verdict::Kind::ask, std::move(reasons)};
}

bool is_invisible(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0xAD:
        case 0x34F:
        case 0x61C:
        case 0x115F:
        case 0x1160:
        case 0x3164:
        case 0xFFA0:
        case 0x17B4:
        case 0x17B5:
        case 0x180E:
        case 0xFEFF:
            return true;
        default:
            break;
    }
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFFF0 && c <= 0xFFFB);
}

std::variant<std::string, std::size_t> displayable_detail(std::string_view text) {
    const std::string masked = utf8::to_lossy(redaction::redact(text));
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < masked.size();)
        cps.push_back(utf8::next_scalar(masked, i));
    auto in_run = [](char32_t c) {
        return plain_space(c) || (utf8::is_white_space(c) && !is_invisible(c));
    };
    std::string out;
    for (std::size_t i = 0; i < cps.size();) {
        const char32_t c = cps[i];
        if (in_run(c)) {
            std::size_t j = i;
            std::size_t lf = 0;
            bool unusual = false;
            while (j < cps.size() && in_run(cps[j])) {
                if (cps[j] == U'\n') ++lf;
                if (!plain_space(cps[j])) unusual = true;
                ++j;
            }
            const std::size_t len = j - i;
            if (!unusual && len <= 8 && lf <= 2) {
                for (std::size_t k = i; k < j; ++k)
                    utf8::append(out, cps[k]);
            } else {
                out += fmt::format("\u27e8{} whitespace characters", len);
                if (lf > 0) out += fmt::format(", {} line breaks", lf);
                if (unusual) out += ", including unusual spaces";
                out += "\u27e9";
                if (lf > 0) out += '\n';
            }
            i = j;
        } else if (is_invisible(c)) {
            out += fmt::format("\u27e8U+{:04X}\u27e9", static_cast<std::uint32_t>(c));
            ++i;
        } else {
            utf8::append(out, c);
            ++i;
        }
    }
    const std::size_t n = char_count(out);
    if (n > kMaxDetailChars) return n;
    return out;
}

audit_log::AuditEvent decision_event(const ApprovalRequest& request, Decision decision,
                                     bool full_access) {
    std::string reasons;
    for (std::size_t i = 0; i < request.reasons.size(); ++i) {
        if (i > 0) reasons += ',';
        reasons += reason_word(request.reasons[i]);
    }
    std::string detail = fmt::format("{} \u00b7 {} \u00b7 {}", action_word(request.action),
                                     decision_text(decision), reasons);
    if (full_access) detail += " \u00b7 full access";
    if (request.environment && !request.environment->empty())
        detail += " \u00b7 " + *request.environment;
    auto event =
        audit_log::AuditEvent(audit_log::AuditAction::kAiControlApproval).with_detail(detail);
    event.outcome = decision == Decision::approved ? audit_log::AuditOutcome::ok
                                                   : audit_log::AuditOutcome::denied;
    // The builders change the event in place.
    if (request.command) {
        (void)std::move(event).with_command(*request.command);
    } else if (request.action == ApprovalAction::send_input ||
               request.action == ApprovalAction::run_command) {
        (void)std::move(event).with_target(request.detail);
    } else {
        (void)std::move(event).with_target(action_word(request.action));
    }
    if (request.server_id) (void)std::move(event).with_server(*request.server_id);
    return event;
}

}  // namespace klv::ai_control::approval
