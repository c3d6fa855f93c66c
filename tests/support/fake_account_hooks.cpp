// Per-bearer faults of the fake account service: one device of an account cut off while the
// others go on, and one feed reply held at an exact point of a device's pull.
#include <map>
#include <set>
#include <utility>

#include "support/fake_account_service.hpp"

namespace klv::test {

struct FakeAccountService::BearerHooks {
    std::set<std::string> paused;
    // The feed replies still to pass before the one held (none: no hold armed).
    std::optional<std::size_t> feeds_before_hold;
    std::optional<std::string> hold_bearer;
    std::size_t held = 0;
    std::map<std::pair<std::string, std::string>, ScriptedReply> failing;  // method, path
};

namespace {

std::optional<std::string> bearer(const RecordedRequest& r) {
    auto h = r.header("authorization");
    if (!h || !h->starts_with("Bearer ")) return std::nullopt;
    return h->substr(7);
}

bool is_feed(const RecordedRequest& r) {
    return r.method == "GET" && r.path.starts_with("/v1/sync/vaults/") &&
           r.path.ends_with("/changes");
}

}  // namespace

void FakeAccountService::pause_bearer(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (!hooks_) hooks_ = std::make_shared<BearerHooks>();
    hooks_->paused.insert(token);
}

void FakeAccountService::resume_bearer(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (hooks_) hooks_->paused.erase(token);
}

void FakeAccountService::hold_feed(std::size_t nth, std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    if (!hooks_) hooks_ = std::make_shared<BearerHooks>();
    hooks_->feeds_before_hold = nth > 0 ? nth - 1 : 0;
    hooks_->hold_bearer = std::move(token);
    // An earlier release() must not let this hold go at once.
    released_ = false;
}

std::size_t FakeAccountService::held_feeds() const {
    std::lock_guard lock(mutex_);
    return hooks_ ? hooks_->held : 0;
}

void FakeAccountService::fail_route(const std::string& method, const std::string& path,
                                    std::optional<ScriptedReply> reply) {
    std::lock_guard lock(mutex_);
    if (!hooks_) hooks_ = std::make_shared<BearerHooks>();
    if (reply)
        hooks_->failing[{method, path}] = std::move(*reply);
    else
        hooks_->failing.erase({method, path});
}

std::optional<ScriptedReply> FakeAccountService::paused_reply(
    const RecordedRequest& request) const {
    std::lock_guard lock(mutex_);
    if (!hooks_) return std::nullopt;
    if (auto f = hooks_->failing.find({request.method, request.path}); f != hooks_->failing.end())
        return f->second;
    if (hooks_->paused.empty()) return std::nullopt;
    const auto token = bearer(request);
    if (!token || !hooks_->paused.contains(*token)) return std::nullopt;
    return ScriptedReply{.status = 503,
                         .headers = {{"Retry-After", "3600"}},
                         .body = R"({"error":{"code":"unavailable","message":"try again later"}})"};
}

ScriptedReply FakeAccountService::held_if_due(const RecordedRequest& request, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    if (!hooks_ || !hooks_->feeds_before_hold || !is_feed(request)) return reply;
    if (hooks_->hold_bearer && bearer(request) != hooks_->hold_bearer) return reply;
    if (*hooks_->feeds_before_hold > 0) {
        --*hooks_->feeds_before_hold;
        return reply;
    }
    hooks_->feeds_before_hold.reset();
    ++hooks_->held;
    reply.hold = true;
    return reply;
}

}  // namespace klv::test
