#include "sync/pass/apply_one.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "base/time.hpp"
#include "base/try.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::sync_engine {
namespace {

using Clock = std::chrono::system_clock;

struct Seams {
    std::mutex mutex;
    testing::Pause pause;
    std::function<Clock::time_point()> now;
};

Seams& seams() {
    static Seams s;
    return s;
}

Clock::time_point now() {
    std::function<Clock::time_point()> f;
    {
        std::lock_guard lock(seams().mutex);
        f = seams().now;
    }
    return f ? f() : Clock::now();
}

std::string stamp(Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kAuto, time::Offset::kPlusZero);
}

// The first `limit` characters of the text.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        i += len;
        ++n;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

EngineError local(Error e) {
    return EngineError::local(std::move(e));
}

template <class T>
EngineResult<T> local_result(Result<T> r) {
    if (!r) return std::unexpected(local(std::move(r.error())));
    return std::move(*r);
}

EngineStatus local_status(Status st) {
    if (!st) return std::unexpected(local(std::move(st.error())));
    return {};
}

#define KLV_LOCAL(expr)                                                                        \
    do {                                                                                       \
        if (auto klv_st = local_status(expr); !klv_st) return std::unexpected(klv_st.error()); \
    } while (0)

}  // namespace

sync_local::Arrival Incoming::arrival(sync_store::ItemKind kind) const {
    return {std::string(item_id), std::vector<std::uint8_t>(sealed.begin(), sealed.end()), revision,
            seq, kind};
}

int kind_rank(std::optional<sync_store::ItemKind> kind) {
    return kind ? static_cast<int>(*kind) : 8;
}

EngineStatus apply_one(sync_local::ApplyContext& ctx, const Incoming& v,
                       const sync_items::ItemPlaintext& item, bool retrying,
                       sync_local::SideEffects& effects, SyncReport& report) {
    auto& c = ctx.c;
    const auto kind = item.kind;
    KLV_LOCAL(c.exec("SAVEPOINT sync_apply"));
    const auto mark = effects.mark();
    // The server a tombstone removes, for the clean-ups of the runtime after the pass.
    std::optional<std::string> deleted_server;
    if (kind == sync_store::ItemKind::Server && item.tombstone()) {
        auto m = sync_store::mapping(c, v.item_id);
        if (m && *m && !(*m)->deleted) deleted_server = (*m)->local_id;
    }
    auto outcome = sync_local::apply(ctx, v.item_id, item, effects);
    if (!outcome) {
        KLV_LOCAL(c.exec("ROLLBACK TO sync_apply; RELEASE sync_apply"));
        effects.rollback_to(ctx.keys_dir, mark);
        const std::string message = redaction::redact(outcome.error().display());
        if (sync_local::is_device_error(outcome.error()))
            return retry_later(c, v.arrival(kind), message, report);
        KLV_LOCAL(sync_store::record_failure(c, v.item_id, "could not be applied: " + message));
        ++report.failed;
        return {};
    }
    if (auto* a = std::get_if<sync_local::Applied>(&*outcome)) {
        if (!retrying) {
            KLV_LOCAL(sync_store::record_remote(c, v.item_id, kind, a->local_id, v.revision,
                                                a->update_text));
            KLV_LOCAL(sync_store::raise_seq(c, v.item_id, v.seq));
        } else {
            KLV_LOCAL(sync_store::resolve_pending(c, v.item_id, a->local_id, a->update_text));
        }
        if (kind == sync_store::ItemKind::SshKey && a->local_id)
            KLV_LOCAL(sync_store::set_ciphertext(
                c, v.item_id, std::vector<std::uint8_t>(v.sealed.begin(), v.sealed.end())));
        if (effects.stores_since(mark)) {
            // Recorded at its revision, yet held with its sealed copy until the keyring has the
            // password: a crash before the store then applies it again at the next pass.
            effects.attach_arrival(mark, v.arrival(kind));
            KLV_LOCAL(sync_store::set_pending(
                c, v.item_id, kind, v.revision,
                std::vector<std::uint8_t>(v.sealed.begin(), v.sealed.end())));
        } else {
            KLV_LOCAL(sync_store::clear_failure(c, v.item_id));
            ++report.applied;
        }
        // A copy is a new local row: the pass scans again so that it is pushed in this pass.
        report.conflict_copies += a->conflict_copy ? 1 : 0;
        report.local_rows += a->conflict_copy ? 1 : 0;
        report.tunnels_to_stop.insert(report.tunnels_to_stop.end(), a->tunnels_to_stop.begin(),
                                      a->tunnels_to_stop.end());
        if (deleted_server) report.deleted_servers.push_back(std::move(*deleted_server));
    } else if (std::holds_alternative<sync_local::Waiting>(*outcome)) {
        if (!retrying) {
            KLV_LOCAL(sync_store::set_pending(
                c, v.item_id, kind, v.revision,
                std::vector<std::uint8_t>(v.sealed.begin(), v.sealed.end())));
            KLV_LOCAL(sync_store::raise_seq(c, v.item_id, v.seq));
        }
    } else {
        if (!retrying) {
            KLV_LOCAL(sync_store::record_remote(c, v.item_id, kind, std::nullopt, v.revision,
                                                std::nullopt));
            KLV_LOCAL(sync_store::raise_seq(c, v.item_id, v.seq));
        } else {
            KLV_LOCAL(sync_store::resolve_pending(c, v.item_id, std::nullopt, std::nullopt));
        }
        KLV_LOCAL(sync_store::mark_local_deleted(c, v.item_id));
        KLV_LOCAL(sync_store::clear_failure(c, v.item_id));
        ++report.applied;
    }
    KLV_LOCAL(c.exec("RELEASE sync_apply"));
    return {};
}

EngineStatus retry_later(sqlite::Connection& c, const sync_local::Arrival& a,
                         std::string_view message, SyncReport& report) {
    KLV_LOCAL(sync_store::set_pending(c, a.item_id, a.kind, a.revision, a.sealed));
    KLV_LOCAL(sync_store::raise_seq(c, a.item_id, a.seq));
    const std::string reason =
        first_chars(fmt::format("could not be applied yet (will retry): {}", message),
                    sync_store::kFailureReasonLimit);
    if (a.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(local(Error("revision out of range")));
    const std::string at = stamp(now());
    auto q = local_result(c.prepare(
        "INSERT INTO sync_failures (item_id, reason, seen_at, attempts, first_seen_at, "
        "retry_revision) VALUES (?1, ?2, ?3, 1, ?3, ?4) ON CONFLICT(item_id) DO UPDATE SET "
        "reason = excluded.reason, seen_at = excluded.seen_at, "
        "attempts = CASE WHEN retry_revision IS excluded.retry_revision THEN attempts + 1 ELSE 1 "
        "END, first_seen_at = CASE WHEN retry_revision IS excluded.retry_revision AND "
        "first_seen_at IS NOT NULL THEN first_seen_at ELSE excluded.first_seen_at END, "
        "retry_revision = excluded.retry_revision"));
    if (!q) return std::unexpected(q.error());
    KLV_LOCAL(q->bind(1, a.item_id));
    KLV_LOCAL(q->bind(2, reason));
    KLV_LOCAL(q->bind(3, at));
    KLV_LOCAL(q->bind(4, static_cast<std::int64_t>(a.revision)));
    if (auto ran = q->run(); !ran) return std::unexpected(local(std::move(ran.error())));
    auto failure = local_result(sync_store::device_failure(c, a.item_id, a.revision));
    if (!failure) return std::unexpected(failure.error());
    if (!*failure) return std::unexpected(local(Error("the device failure was not recorded")));
    ++report.failed;
    const auto seen = rfc3339::parse((*failure)->seen_at);
    if (seen && !keeps_retrying(**failure, *seen)) {
        const std::string daily = first_chars(
            fmt::format("could not be applied after {} attempts (tried again daily): {}",
                        (*failure)->attempts, message),
            sync_store::kFailureReasonLimit);
        if (auto ran = database::execute(
                c, "UPDATE sync_failures SET reason = ?2 WHERE item_id = ?1", {a.item_id, daily});
            !ran)
            return std::unexpected(local(std::move(ran.error())));
    }
    return {};
}

bool keeps_retrying(const sync_store::DeviceFailure& f, Clock::time_point at) {
    const auto first = rfc3339::parse(f.first_seen_at);
    if (!first) return false;
    const auto d = at - *first;
    return d < std::chrono::seconds(86400) && (f.attempts < 5 || d < std::chrono::seconds(3600));
}

namespace testing {

void set_pause(Pause pause) {
    std::lock_guard lock(seams().mutex);
    seams().pause = std::move(pause);
}

void pause_at(std::string_view point, std::uint64_t count) {
    Pause p;
    {
        std::lock_guard lock(seams().mutex);
        p = seams().pause;
    }
    if (p) p(point, count);
}

void set_now(std::function<Clock::time_point()> now) {
    std::lock_guard lock(seams().mutex);
    seams().now = std::move(now);
}

}  // namespace testing

}  // namespace klv::sync_engine
