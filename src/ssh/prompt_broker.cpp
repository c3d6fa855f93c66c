#include "ssh/prompt_broker.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/time.hpp"
#include "ssh/ssh_args.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::auth_prompt {

struct RunToken::State {
    bool withdrawn = false;  // guarded by the broker's mutex
};

RunToken::RunToken() : state_(std::make_shared<State>()) {}

class Access {
  public:
    static RunToken::State* state(const RunToken& token) { return token.state_.get(); }
};

namespace {

using Steady = std::chrono::steady_clock;

struct Entry {
    std::string id;
    std::optional<std::string> server_id;
    askpass::RequestKind kind;
    std::string prompt;  // redacted
    nlohmann::ordered_json record;
    Steady::time_point arrived;
    RunToken::State* run = nullptr;
    bool shown = false;
    std::optional<Resolution> resolution;
    vault_crypto::SecretString answer;
};

struct Decline {
    std::string server_id;
    Steady::time_point at;
};

struct BrokerState {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const Hooks> hooks;
    std::list<std::shared_ptr<Entry>> waiting;  // oldest first
    std::deque<Decline> declines;               // oldest first
    std::chrono::milliseconds expiry = kExpiry;
    // The clock the expiry and the declines' ages are measured on (a test's manual clock).
    clock::Clock* clock = &clock::system();
    bool showing = false;     // a thread is emitting held prompts
    bool show_again = false;  // another caller asked meanwhile
};

BrokerState& broker() {
    static auto* state = new BrokerState;  // relay threads may still ask while the process ends
    return *state;
}

std::shared_ptr<const Hooks> current_hooks() {
    auto& b = broker();
    std::lock_guard lock(b.mutex);
    return b.hooks;
}

bool is_locked(const Hooks& hooks) {
    return !hooks.locked || hooks.locked();
}

void show(const Hooks& hooks, const nlohmann::ordered_json& record) {
    if (hooks.emit) hooks.emit(kPromptEvent, record);
    if (hooks.attention) hooks.attention();
}

// Emits, oldest first, the prompts the lock held back, once the workspace is unlocked. One
// thread emits at a time, so that the page sees them in order; a caller that finds another
// thread emitting leaves its share to it and waits until it is done, so that every caller returns
// with the held prompts shown.
void show_held() {
    auto& b = broker();
    {
        std::unique_lock lock(b.mutex);
        if (b.showing) {
            b.show_again = true;
            b.changed.wait(lock, [&] { return !b.showing; });
            return;
        }
        b.showing = true;
    }
    for (;;) {
        auto hooks = current_hooks();
        std::vector<nlohmann::ordered_json> records;
        if (hooks && !is_locked(*hooks)) {
            std::lock_guard lock(b.mutex);
            for (auto& entry : b.waiting) {
                if (entry->shown) continue;
                entry->shown = true;
                records.push_back(entry->record);
            }
        }
        for (const auto& record : records)
            show(*hooks, record);
        std::lock_guard lock(b.mutex);
        if (!b.show_again) {
            b.showing = false;
            break;
        }
        b.show_again = false;
    }
    b.changed.notify_all();
}

void drop_old_declines(BrokerState& b, Steady::time_point now) {
    while (!b.declines.empty() && now - b.declines.front().at > kDeclineMemory) {
        b.declines.pop_front();
    }
}

// Settles the entry once; the events and the audit record follow outside the lock.
bool resolve(const std::shared_ptr<Entry>& entry, Resolution resolution,
             vault_crypto::SecretString answer = {}) {
    auto& b = broker();
    std::shared_ptr<const Hooks> hooks;
    bool shown = false;
    {
        std::lock_guard lock(b.mutex);
        if (entry->resolution) return false;
        entry->resolution = resolution;
        entry->answer = std::move(answer);
        b.waiting.remove(entry);
        if ((resolution == Resolution::Declined || resolution == Resolution::Expired) &&
            entry->server_id) {
            const auto now = b.clock->now();
            drop_old_declines(b, now);
            b.declines.push_back({*entry->server_id, now});
        }
        hooks = b.hooks;
        shown = entry->shown;
    }
    b.changed.notify_all();
    if (!hooks) return true;
    if (shown && hooks->emit) {
        nlohmann::ordered_json resolved;
        resolved["id"] = entry->id;
        resolved["outcome"] = resolution_word(resolution);
        hooks->emit(kResolvedEvent, resolved);
    }
    // A withdrawn prompt was nobody's choice: the run's own audit covers its end.
    if (resolution != Resolution::Withdrawn && hooks->audit) {
        hooks->audit(AuditRecord{entry->server_id, entry->prompt,
                                 std::string(askpass::kind_word(entry->kind)) + " " +
                                     std::string(resolution_word(resolution)),
                                 resolution == Resolution::Expired});
    }
    return true;
}

std::shared_ptr<Entry> find_waiting(std::string_view id) {
    auto& b = broker();
    std::lock_guard lock(b.mutex);
    auto it = std::ranges::find_if(b.waiting, [&](const auto& e) { return e->id == id; });
    return it == b.waiting.end() ? nullptr : *it;
}

nlohmann::ordered_json make_record(const std::string& id, const PromptRequest& request,
                                   const std::string& prompt) {
    nlohmann::ordered_json record;
    record["id"] = id;
    record["server_id"] = request.server_id ? nlohmann::ordered_json(*request.server_id) : nullptr;
    record["server_name"] =
        request.server_name ? nlohmann::ordered_json(*request.server_name) : nullptr;
    record["kind"] = askpass::kind_word(request.kind);
    record["prompt"] = prompt;
    record["created_at"] =
        time::format_rfc3339(time::Clock::now(), time::Fraction::kMillis, time::Offset::kZ);
    return record;
}

}  // namespace

std::string_view resolution_word(Resolution resolution) {
    switch (resolution) {
        case Resolution::Answered:
            return "answered";
        case Resolution::Declined:
            return "declined";
        case Resolution::Expired:
            return "expired";
        case Resolution::Withdrawn:
            return "withdrawn";
    }
    return "declined";
}

void install_hooks(Hooks hooks) {
    auto& b = broker();
    {
        std::lock_guard lock(b.mutex);
        b.hooks = std::make_shared<const Hooks>(std::move(hooks));
    }
    ssh_manager::set_interactive_prompts_available(true);
}

bool hooks_installed() {
    return current_hooks() != nullptr;
}

Outcome ask(const PromptRequest& request, const RunToken& run) {
    auto hooks = current_hooks();
    const std::string prompt = redaction::redact(request.prompt);
    if (request.kind == askpass::RequestKind::Notice) {
        // Nothing to wait for: shown when it can be, acknowledged either way.
        if (hooks && !is_locked(*hooks)) show(*hooks, make_record(uuid_v4(), request, prompt));
        return Outcome{Resolution::Answered, {}};
    }
    if (!hooks) return Outcome{Resolution::Declined, {}};

    auto entry = std::make_shared<Entry>();
    entry->id = uuid_v4();
    entry->server_id = request.server_id;
    entry->kind = request.kind;
    entry->prompt = prompt;
    entry->record = make_record(entry->id, request, prompt);
    entry->run = Access::state(run);

    auto& b = broker();
    Steady::time_point deadline;
    clock::Clock* clock = nullptr;
    {
        std::lock_guard lock(b.mutex);
        if (entry->run->withdrawn) return Outcome{Resolution::Withdrawn, {}};
        clock = b.clock;
        entry->arrived = clock->now();
        deadline = entry->arrived + b.expiry;
        b.waiting.push_back(entry);
    }
    show_held();

    for (;;) {
        {
            std::unique_lock lock(b.mutex);
            // While the lock holds prompts back, look again once a second.
            const auto wake = std::min(deadline, clock->now() + std::chrono::seconds(1));
            clock->wait_until(b.changed, lock, wake, [&] { return entry->resolution.has_value(); });
            if (entry->resolution) {
                return Outcome{*entry->resolution, std::move(entry->answer)};
            }
        }
        if (clock->now() >= deadline) {
            resolve(entry, Resolution::Expired);
        } else {
            show_held();
        }
    }
}

void withdraw(const RunToken& run) {
    auto* state = Access::state(run);
    std::vector<std::shared_ptr<Entry>> mine;
    {
        auto& b = broker();
        std::lock_guard lock(b.mutex);
        state->withdrawn = true;
        for (const auto& entry : b.waiting) {
            if (entry->run == state) mine.push_back(entry);
        }
    }
    for (const auto& entry : mine)
        resolve(entry, Resolution::Withdrawn);
}

nlohmann::ordered_json pending() {
    show_held();
    auto records = nlohmann::ordered_json::array();
    auto& b = broker();
    std::lock_guard lock(b.mutex);
    for (const auto& entry : b.waiting)
        records.push_back(entry->record);
    return records;
}

std::expected<void, Rejection> answer(std::string_view id, std::string_view text) {
    auto entry = find_waiting(id);
    if (!entry) return std::unexpected(Rejection{"id", std::string(kNotPending)});
    vault_crypto::SecretString reply;
    if (entry->kind == askpass::RequestKind::Confirm) {
        reply = "yes";  // a confirmation's answer is only "allow"
    } else {
        if (text.size() > kMaxAnswerBytes ||
            text.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
            return std::unexpected(Rejection{"answer", std::string(kBadAnswer)});
        }
        reply.assign(text.begin(), text.end());
    }
    if (!resolve(entry, Resolution::Answered, std::move(reply))) {
        return std::unexpected(Rejection{"id", std::string(kNotPending)});
    }
    return {};
}

std::expected<void, Rejection> dismiss(std::string_view id) {
    auto entry = find_waiting(id);
    if (!entry || !resolve(entry, Resolution::Declined)) {
        return std::unexpected(Rejection{"id", std::string(kNotPending)});
    }
    return {};
}

bool declined_within(std::string_view server_id, std::int64_t seconds) {
    auto& b = broker();
    std::lock_guard lock(b.mutex);
    const auto now = b.clock->now();
    drop_old_declines(b, now);
    return std::ranges::any_of(b.declines, [&](const Decline& d) {
        return d.server_id == server_id && now - d.at < std::chrono::seconds(seconds);
    });
}

namespace testing {

void set_expiry(std::chrono::milliseconds expiry) {
    auto& b = broker();
    std::lock_guard lock(b.mutex);
    b.expiry = expiry;
}

void set_clock(clock::Clock& clock) {
    auto& b = broker();
    std::lock_guard lock(b.mutex);
    b.clock = &clock;
}

void reset() {
    auto& b = broker();
    {
        std::lock_guard lock(b.mutex);
        b.hooks.reset();
        b.waiting.clear();
        b.declines.clear();
        b.expiry = kExpiry;
        b.clock = &clock::system();
    }
    ssh_manager::set_interactive_prompts_available(false);
}

}  // namespace testing

}  // namespace klv::auth_prompt
