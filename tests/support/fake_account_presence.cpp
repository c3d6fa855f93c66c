#include "support/fake_account_presence.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <regex>

#include "base/time.hpp"

namespace klv::test {

namespace {

constexpr std::int64_t kEntryLife = 120;
constexpr std::int64_t kDocumentLife = 90;

std::string stamp(std::int64_t unix_seconds) {
    return time::format_rfc3339(
        std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)),
        time::Fraction::kNone, time::Offset::kZ);
}

}  // namespace

struct FakePresence::Impl {
    std::mutex mutex;
    std::function<std::int64_t()> now = [] {
        return static_cast<std::int64_t>(std::time(nullptr));
    };
    struct Device {
        std::string user_id, email;
        nlohmann::json sessions;
        std::int64_t uploaded = 0;
    };
    std::map<std::string, std::map<std::string, Device>> devices;  // org -> device id -> upload
    std::map<std::string, Reply> replies;
    std::map<std::string, std::vector<nlohmann::json>> uploads;

    nlohmann::json entries(const std::string& org, std::int64_t at) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& [id, d] : devices[org]) {
            if (d.uploaded + kEntryLife <= at) continue;
            for (const auto& s : d.sessions)
                out.push_back({{"user_id", d.user_id},
                               {"email", d.email},
                               {"server_ref", s.value("server_ref", "")},
                               {"kind", s.value("kind", "")},
                               {"started_at", s.value("started_at", "")},
                               {"expires_at", stamp(d.uploaded + kEntryLife)}});
        }
        return out;
    }
};

FakePresence::FakePresence(FakeAccountService& service) : impl_(std::make_shared<Impl>()) {
    auto impl = impl_;
    FakeAccountService* fake = &service;
    service.on("PUT", "/v1/orgs/([^/]+)/presence", [impl, fake](const RecordedRequest& r) {
        static const std::regex path("/v1/orgs/([^/]+)/presence");
        std::smatch m;
        std::regex_match(r.path, m, path);
        const std::string org = m[1];
        const auto auth = r.header("authorization").value_or("");
        std::optional<FakeAccountService::TokenHolder> caller;
        for (auto& h : fake->token_holders())
            if (auth == "Bearer " + h.token) caller = h;
        if (!caller)
            return ScriptedReply{.status = 401, .body = R"({"error":{"code":"unauthorized"}})"};
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("sessions") || !body["sessions"].is_array())
            return ScriptedReply{.status = 400, .body = R"({"error":{"code":"bad_request"}})"};
        std::lock_guard lock(impl->mutex);
        impl->uploads[org].push_back(body);
        const auto how = impl->replies.contains(org) ? impl->replies[org] : Reply::Signed;
        if (how == Reply::Failed)
            return ScriptedReply{.status = 500, .body = R"({"error":{"code":"internal"}})"};
        const std::int64_t now = impl->now();
        impl->devices[org][caller->device_id] =
            Impl::Device{caller->user_id, caller->email, body["sessions"], now};
        nlohmann::json doc = {
            {"version", 1},
            {"org_id", org},
            {"device_id", how == Reply::OtherDevice ? "another-device" : caller->device_id},
            {"issued_at", now},
            {"expires_at", now + kDocumentLife},
            {"sessions", impl->entries(org, now)}};
        std::string envelope = mint_envelope(doc.dump(), "KVN-PRES", fake->key());
        if (how == Reply::Unsigned) {
            // A whole character inside the signature: the last one also holds padding bits.
            char& c = envelope[envelope.rfind('.') + 5];
            c = c == 'A' ? 'B' : 'A';
        }
        return ScriptedReply{.body = nlohmann::json{{"presence", envelope}}.dump()};
    });
}

void FakePresence::reply(const std::string& org, Reply how) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[org] = how;
}

void FakePresence::put(const std::string& org, const std::string& user_id, const std::string& email,
                       const std::string& device_id, const nlohmann::json& sessions,
                       std::optional<std::int64_t> at) {
    std::lock_guard lock(impl_->mutex);
    impl_->devices[org][device_id] =
        Impl::Device{user_id, email, sessions, at ? *at : impl_->now()};
}

std::vector<nlohmann::json> FakePresence::uploads(const std::string& org) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->uploads.find(org);
    return it == impl_->uploads.end() ? std::vector<nlohmann::json>{} : it->second;
}

void FakePresence::set_clock(std::function<std::int64_t()> now) {
    std::lock_guard lock(impl_->mutex);
    impl_->now = std::move(now);
}

}  // namespace klv::test
