#include "team/presence/document.hpp"

#include <limits>
#include <utility>

#include "base/uuid.hpp"
#include "policy/catalog/rfc3339.hpp"

namespace klv::presence {

using Clock = std::chrono::system_clock;

Result<Snapshot> parse(std::string_view payload, std::string_view device_id,
                       std::string_view org_id, Clock::time_point now) {
    auto doc = records::read<Document>(payload);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (doc->version != 1 || doc->org_id != org_id || doc->device_id != device_id)
        return fail(std::string(kOtherDocument));
    const std::int64_t now_s =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    if (doc->expires_at <= now_s || doc->issued_at > now_s + kIssueSkewSeconds ||
        doc->expires_at < doc->issued_at)
        return fail(std::string(kExpired));
    // The clock's own range is the calendar this device can hold.
    constexpr auto kMax =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (doc->expires_at > kMax) return fail(std::string(kNoExpiry));
    Snapshot out;
    out.expires_at = Clock::time_point(std::chrono::seconds(doc->expires_at));
    for (auto& e : doc->sessions)
        if (fresh(e, now)) out.entries.push_back(std::move(e));
    return out;
}

bool fresh(const PresenceEntry& entry, Clock::time_point now) {
    if (entry.kind != "terminal" && entry.kind != "files") return false;
    if (!uuid::canonical(entry.server_ref)) return false;
    auto until = rfc3339::parse(entry.expires_at);
    return until && *until > now;
}

}  // namespace klv::presence
