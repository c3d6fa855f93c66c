#include "audit_log/chain.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace klv::audit_log::chain {

namespace {

template <class T>
std::unexpected<Error> failed(const Result<T>& r) {
    return std::unexpected(r.error());
}

Status bind_all(sqlite::Statement& stmt, const std::vector<Param>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        Status st = std::holds_alternative<std::string>(params[i])
                        ? stmt.bind(index, std::get<std::string>(params[i]))
                        : stmt.bind(index, std::get<std::int64_t>(params[i]));
        if (!st) return st;
    }
    return {};
}

// A statement from the cache when there is one, else freshly prepared into `own`.
Result<sqlite::Statement*> statement(Connection& c, StatementCache* cache, sqlite::Statement& own,
                                     const std::string& sql) {
    if (cache) return cache->get(sql);
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    own = std::move(*stmt);
    return &own;
}

}  // namespace

Result<sqlite::Statement*> StatementCache::get(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        auto stmt = c_.prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        it = statements_.emplace(sql, std::move(*stmt)).first;
    } else if (auto st = it->second.reset(); !st) {
        return std::unexpected(st.error());
    }
    return &it->second;
}

nlohmann::ordered_json to_json(const ChainPoint& point) {
    nlohmann::ordered_json j;
    j["seq"] = point.seq;
    j["hash"] = point.hash;
    return j;
}

namespace {

const EVP_MD* sha256() {
    // Fetched once: an implicit fetch on every digest costs more than the digest itself.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80                  ? 1
                          : (b >= 0xC2 && b < 0xE0) ? 2
                          : (b >= 0xE0 && b < 0xF0) ? 3
                          : (b >= 0xF0 && b < 0xF5) ? 4
                                                    : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        if (len == 3) {
            auto b1 = static_cast<unsigned char>(s[i + 1]);
            if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) return false;
        } else if (len == 4) {
            auto b1 = static_cast<unsigned char>(s[i + 1]);
            if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90)) return false;
        }
        i += len;
    }
    return true;
}

// Appends a JSON string exactly as the compact serialiser writes it (UTF-8 kept, control
// characters as \b \f \n \r \t or \u00xx). Only for valid UTF-8.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending stretch that needs no escaping
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s)
        append_json_string(out, *s);
    else
        out += "null";
}

bool all_valid(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts)
        if (!valid_utf8(t)) return false;
    return true;
}

}  // namespace

Result<std::string> sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* md = sha256();
    if (md == nullptr || EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1)
        return fail("SHA-256 is not available");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

Result<std::string> content_hash(const std::optional<std::string>& server_id,
                                 const std::optional<std::string>& target,
                                 const std::optional<std::string>& detail) {
    // Texts that are not valid UTF-8 take the general serialiser's replacement rules.
    if (!all_valid({server_id.value_or(""), target.value_or(""), detail.value_or("")}))
        return database::upgrades::audit_content_hash(server_id, target, detail);
    std::string text;
    text.reserve(16 + server_id.value_or("").size() + target.value_or("").size() +
                 detail.value_or("").size());
    text += '[';
    append_optional(text, server_id);
    text += ',';
    append_optional(text, target);
    text += ',';
    append_optional(text, detail);
    text += ']';
    return sha256_hex(text);
}

Result<std::string> row_hash(std::int64_t seq, std::string_view id, std::string_view occurred_at,
                             std::string_view action, std::string_view outcome,
                             std::string_view content, std::string_view prev_hash) {
    if (!all_valid({id, occurred_at, action, outcome, content, prev_hash}))
        return database::upgrades::audit_row_hash(seq, id, occurred_at, action, outcome, content,
                                                  prev_hash);
    std::string text;
    text.reserve(200 + id.size() + action.size());
    text += "[\"klv-audit/1\",";
    text += std::to_string(seq);
    for (std::string_view part : {id, occurred_at, action, outcome, content, prev_hash}) {
        text += ',';
        append_json_string(text, part);
    }
    text += ']';
    return sha256_hex(text);
}

Result<ChainState> state(Connection& c, StatementCache* cache) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        sqlite::Statement own;
        auto stmt = statement(
            c, cache, own,
            "SELECT head_seq, head_hash, checkpoint_seq, checkpoint_hash FROM audit_chain_state "
            "WHERE singleton = 1");
        if (!stmt) return failed(stmt);
        auto row = (*stmt)->step();
        if (!row) return failed(row);
        if (*row) {
            ChainState st{{(*stmt)->column_int64(0), (*stmt)->column_text(1)},
                          {(*stmt)->column_int64(2), (*stmt)->column_text(3)}};
            (void)(*stmt)->reset();
            return st;
        }
        if (Status st = database::upgrades::ensure_audit_chain_state(c); !st)
            return std::unexpected(st.error());
    }
    return fail("the audit chain state could not be read");
}

Result<Link> append(Connection& c, std::string_view id, std::string_view occurred_at,
                    std::string_view action, std::string_view outcome,
                    const std::optional<std::string>& server_id,
                    const std::optional<std::string>& target,
                    const std::optional<std::string>& detail, StatementCache* cache) {
    auto st = state(c, cache);
    if (!st) return failed(st);
    Link link;
    link.seq = st->head.seq + 1;
    link.prev_hash = st->head.hash;
    auto content = content_hash(server_id, target, detail);
    if (!content) return failed(content);
    link.content_hash = std::move(*content);
    auto hash =
        row_hash(link.seq, id, occurred_at, action, outcome, link.content_hash, link.prev_hash);
    if (!hash) return failed(hash);
    link.hash = std::move(*hash);
    sqlite::Statement own;
    auto update = statement(c, cache, own,
                            "UPDATE audit_chain_state SET head_seq = ?1, head_hash = ?2 WHERE "
                            "singleton = 1");
    if (!update) return failed(update);
    Status s = (*update)->bind(1, link.seq);
    if (s) s = (*update)->bind(2, link.hash);
    if (s) s = (*update)->run();
    if (!s) return std::unexpected(s.error());
    return link;
}

void refresh_head(Connection& c) {
    auto st = state(c);
    if (!st) return;
    std::lock_guard lock(HEAD.mutex);
    HEAD.text = fmt::format("{}:{}", st->head.seq, st->head.hash);
}

std::optional<std::string> published_head() {
    std::lock_guard lock(HEAD.mutex);
    return HEAD.text;
}

Result<std::int64_t> delete_rows(Connection& c, std::string_view condition,
                                 const std::vector<Param>& params) {
    auto keep = c.prepare(fmt::format(
        "INSERT OR IGNORE INTO audit_chain_stubs (seq, prev_hash, hash) SELECT seq, prev_hash, "
        "hash FROM audit_log WHERE seq IS NOT NULL AND prev_hash IS NOT NULL AND hash IS NOT "
        "NULL AND ({})",
        condition));
    if (!keep) return failed(keep);
    if (auto st = bind_all(*keep, params); !st) return std::unexpected(st.error());
    if (auto st = keep->run(); !st) return std::unexpected(st.error());
    auto del = c.prepare(fmt::format("DELETE FROM audit_log WHERE {}", condition));
    if (!del) return failed(del);
    if (auto st = bind_all(*del, params); !st) return std::unexpected(st.error());
    if (auto st = del->run(); !st) return std::unexpected(st.error());
    return static_cast<std::int64_t>(sqlite3_changes(c.handle()));
}

Status compact_to(Connection& c) {
    constexpr std::int64_t kStubCap = 200000;
    auto st = state(c);
    if (!st) return std::unexpected(st.error());
    ChainPoint cp = st->checkpoint;

    auto first = c.prepare("SELECT MIN(seq) FROM audit_log WHERE seq > ?1");
    if (!first) return std::unexpected(first.error());
    if (auto s = first->bind(1, cp.seq); !s) return s;
    auto row = first->step();
    if (!row) return std::unexpected(row.error());
    std::optional<std::int64_t> first_live;
    if (*row && !first->is_null(0)) first_live = first->column_int64(0);

    auto stubs = c.prepare(
        "SELECT seq, prev_hash, hash FROM audit_chain_stubs WHERE seq > ?1 AND (?2 IS NULL OR "
        "seq < ?2) ORDER BY seq");
    if (!stubs) return std::unexpected(stubs.error());
    Status s = stubs->bind(1, cp.seq);
    if (s) s = first_live ? stubs->bind(2, *first_live) : stubs->bind(2, std::nullopt);
    if (!s) return s;
    for (;;) {
        auto next = stubs->step();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        if (stubs->column_int64(0) != cp.seq + 1 || stubs->column_text(1) != cp.hash) break;
        cp = {stubs->column_int64(0), stubs->column_text(2)};
    }

    auto count = c.prepare("SELECT COUNT(*) FROM audit_chain_stubs WHERE seq > ?1");
    if (!count) return std::unexpected(count.error());
    if (s = count->bind(1, cp.seq); !s) return s;
    auto counted = count->step();
    if (!counted) return std::unexpected(counted.error());
    std::int64_t n = *counted ? count->column_int64(0) : 0;
    if (n > kStubCap) {
        auto pick = c.prepare(
            "SELECT seq, hash FROM audit_chain_stubs WHERE seq > ?1 ORDER BY seq LIMIT 1 OFFSET "
            "?2");
        if (!pick) return std::unexpected(pick.error());
        s = pick->bind(1, cp.seq);
        if (s) s = pick->bind(2, n - kStubCap - 1);
        if (!s) return s;
        auto picked = pick->step();
        if (!picked) return std::unexpected(picked.error());
        if (*picked) cp = {pick->column_int64(0), pick->column_text(1)};
    }

    auto drop = c.prepare("DELETE FROM audit_chain_stubs WHERE seq <= ?1");
    if (!drop) return std::unexpected(drop.error());
    if (s = drop->bind(1, cp.seq); s) s = drop->run();
    if (!s) return s;
    auto save = c.prepare(
        "UPDATE audit_chain_state SET checkpoint_seq = ?1, checkpoint_hash = ?2 WHERE singleton "
        "= 1");
    if (!save) return std::unexpected(save.error());
    s = save->bind(1, cp.seq);
    if (s) s = save->bind(2, cp.hash);
    if (s) s = save->run();
    return s;
}

ChainReport ChainReport::broken(ChainReport report, BrokenRow row) {
    report.intact = false;
    report.first_broken = std::move(row);
    return report;
}

nlohmann::ordered_json to_json(const ChainReport& r) {
    auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["intact"] = r.intact;
    j["checked"] = r.checked;
    j["removed"] = r.removed;
    j["scrubbed"] = r.scrubbed;
    j["before_checkpoint"] = r.before_checkpoint;
    j["head"] = to_json(r.head);
    j["checkpoint"] = to_json(r.checkpoint);
    if (r.first_broken) {
        const BrokenRow& b = *r.first_broken;
        nlohmann::ordered_json fb;
        fb["seq"] = b.seq ? nlohmann::ordered_json(*b.seq) : nlohmann::ordered_json(nullptr);
        fb["id"] = opt(b.id);
        fb["occurred_at"] = opt(b.occurred_at);
        fb["action"] = opt(b.action);
        fb["reason"] = b.reason;
        j["first_broken"] = std::move(fb);
    } else {
        j["first_broken"] = nullptr;
    }
    return j;
}

namespace {

// A column that a chained row must hold as text; a NULL there is a failure of the store.
Result<std::string> required_text(const sqlite::Statement& stmt, int column, const char* name) {
    if (stmt.is_null(column))
        return fail(fmt::format("audit row has no {} although it is chained", name));
    return stmt.column_text(column);
}

}  // namespace

Result<ChainReport> verify(Connection& c) {
    auto st = state(c);
    if (!st) return failed(st);
    ChainReport report;
    report.head = st->head;
    report.checkpoint = st->checkpoint;

    auto before = c.prepare("SELECT COUNT(*) FROM audit_log WHERE seq <= ?1");
    if (!before) return failed(before);
    if (auto s = before->bind(1, st->checkpoint.seq); !s) return std::unexpected(s.error());
    auto counted = before->step();
    if (!counted) return failed(counted);
    std::int64_t n = *counted ? before->column_int64(0) : 0;
    report.before_checkpoint = n < 0 ? 0 : static_cast<std::uint64_t>(n);

    auto unchained = c.prepare(
        "SELECT id, occurred_at, action FROM audit_log WHERE seq IS NULL OR prev_hash IS NULL OR "
        "content_hash IS NULL OR hash IS NULL ORDER BY occurred_at LIMIT 1");
    if (!unchained) return failed(unchained);
    auto found = unchained->step();
    if (!found) return failed(found);
    if (*found)
        return ChainReport::broken(std::move(report),
                                   BrokenRow{std::nullopt, unchained->column_optional_text(0),
                                             unchained->column_optional_text(1),
                                             unchained->column_optional_text(2), "unchained"});

    auto walk = c.prepare(
        "SELECT seq, prev_hash, hash, id, occurred_at, action, outcome, server_id, target, "
        "detail, content_hash, scrubbed FROM audit_log WHERE seq > ?1 UNION ALL SELECT seq, "
        "prev_hash, hash, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0 FROM "
        "audit_chain_stubs WHERE seq > ?1 ORDER BY seq");
    if (!walk) return failed(walk);
    if (auto s = walk->bind(1, st->checkpoint.seq); !s) return std::unexpected(s.error());

    ChainPoint prev = st->checkpoint;
    for (;;) {
        auto row = walk->step();
        if (!row) return failed(row);
        if (!*row) break;
        const std::int64_t seq = walk->column_int64(0);
        auto id = walk->column_optional_text(3);
        auto occurred_at = walk->column_optional_text(4);
        auto action = walk->column_optional_text(5);
        auto brk = [&](const char* reason) {
            return ChainReport::broken(std::move(report),
                                       BrokenRow{seq, id, occurred_at, action, reason});
        };
        const std::optional<std::string> prev_hash = walk->column_optional_text(1);
        if (seq != prev.seq + 1 || !prev_hash || *prev_hash != prev.hash) return brk("link_broken");
        if (!id || !occurred_at || !action) {
            ++report.removed;
            prev = {seq, walk->column_text(2)};
            continue;
        }
        auto outcome = required_text(*walk, 6, "outcome");
        if (!outcome) return failed(outcome);
        auto stored_content = required_text(*walk, 10, "content hash");
        if (!stored_content) return failed(stored_content);
        auto content = content_hash(walk->column_optional_text(7), walk->column_optional_text(8),
                                    walk->column_optional_text(9));
        if (!content) return failed(content);
        if (*content != *stored_content) {
            if (walk->column_int64(11) == 0) return brk("content_changed");
            ++report.scrubbed;
        }
        auto hash =
            row_hash(seq, *id, *occurred_at, *action, *outcome, *stored_content, *prev_hash);
        if (!hash) return failed(hash);
        std::string stored_hash = walk->column_text(2);
        if (*hash != stored_hash) return brk("hash_mismatch");
        ++report.checked;
        prev = {seq, std::move(stored_hash)};
    }
    if (prev.seq != report.head.seq || prev.hash != report.head.hash)
        return ChainReport::broken(
            std::move(report),
            BrokenRow{prev.seq, std::nullopt, std::nullopt, std::nullopt, "head_mismatch"});
    return report;
}

}  // namespace klv::audit_log::chain
