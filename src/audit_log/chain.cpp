#include "audit_log/chain.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <thread>

#include "base/threads.hpp"
#include "base/try.hpp"

namespace klv::audit_log::chain {

namespace {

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

constexpr char kHex[] = "0123456789abcdef";

// The SHA-256 of `text` as 64 lower-case hexadecimal digits, written into `out`. The digest
// context is made once per thread.
bool sha256_hex_into(std::string_view text, char (&out)[64]) {
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                             &EVP_MD_CTX_free);
    const EVP_MD* md = sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32)
        return false;
    for (unsigned int i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return true;
}

// The length of the valid UTF-8 sequence that starts at s[i] (a byte of 0x80 or more), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = (b >= 0xC2 && b < 0xE0)   ? 2
                      : (b >= 0xE0 && b < 0xF0) ? 3
                      : (b >= 0xF0 && b < 0xF5) ? 4
                                                : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (len == 3 && ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0))) return 0;
    if (len == 4 && ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90))) return 0;
    return len;
}

// Appends a JSON string exactly as the compact serialiser writes it (UTF-8 kept, control
// characters as \b \f \n \r \t or \u00xx). Returns false when the text is not valid UTF-8, which
// the general serialiser's replacement rules must then handle.
bool append_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;  // start of the pending stretch that needs no escaping
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(s, i);
            if (len == 0) return false;
            i += len - 1;
            continue;
        }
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
    return true;
}

bool append_optional(std::string& out, std::optional<std::string_view> s) {
    if (s) return append_json_string(out, *s);
    out += "null";
    return true;
}

// The hashed texts, built into `out`; false when a text is not valid UTF-8.
bool content_text(std::string& out, std::optional<std::string_view> server_id,
                  std::optional<std::string_view> target, std::optional<std::string_view> detail) {
    out.clear();
    out += '[';
    if (!append_optional(out, server_id)) return false;
    out += ',';
    if (!append_optional(out, target)) return false;
    out += ',';
    if (!append_optional(out, detail)) return false;
    out += ']';
    return true;
}

bool row_text(std::string& out, std::int64_t seq, std::string_view id, std::string_view occurred_at,
              std::string_view action, std::string_view outcome, std::string_view content,
              std::string_view prev_hash) {
    out.clear();
    out += "[\"klv-audit/1\",";
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    out.append(digits, end);
    for (std::string_view part : {id, occurred_at, action, outcome, content, prev_hash}) {
        out += ',';
        if (!append_json_string(out, part)) return false;
    }
    out += ']';
    return true;
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// The content hash as 64 hexadecimal digits into `out`; the texts are views.
bool content_hash_into(std::string& scratch, std::optional<std::string_view> server_id,
                       std::optional<std::string_view> target,
                       std::optional<std::string_view> detail, char (&out)[64]) {
    if (content_text(scratch, server_id, target, detail)) return sha256_hex_into(scratch, out);
    auto general =
        database::upgrades::audit_content_hash(owned(server_id), owned(target), owned(detail));
    if (!general || general->size() != 64) return false;
    std::memcpy(out, general->data(), 64);
    return true;
}

bool row_hash_into(std::string& scratch, std::int64_t seq, std::string_view id,
                   std::string_view occurred_at, std::string_view action, std::string_view outcome,
                   std::string_view content, std::string_view prev_hash, char (&out)[64]) {
    if (row_text(scratch, seq, id, occurred_at, action, outcome, content, prev_hash))
        return sha256_hex_into(scratch, out);
    auto general = database::upgrades::audit_row_hash(seq, id, occurred_at, action, outcome,
                                                      content, prev_hash);
    if (!general || general->size() != 64) return false;
    std::memcpy(out, general->data(), 64);
    return true;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

Result<std::string> sha256_hex(std::string_view text) {
    char hex[64];
    if (!sha256_hex_into(text, hex)) return fail("SHA-256 is not available");
    return std::string(hex, 64);
}

Result<std::string> content_hash(const std::optional<std::string>& server_id,
                                 const std::optional<std::string>& target,
                                 const std::optional<std::string>& detail) {
    thread_local std::string scratch;
    char hex[64];
    if (content_text(scratch, view(server_id), view(target), view(detail))) {
        if (!sha256_hex_into(scratch, hex)) return fail("SHA-256 is not available");
        return std::string(hex, 64);
    }
    // Texts that are not valid UTF-8 take the general serialiser's replacement rules.
    return database::upgrades::audit_content_hash(server_id, target, detail);
}

Result<std::string> row_hash(std::int64_t seq, std::string_view id, std::string_view occurred_at,
                             std::string_view action, std::string_view outcome,
                             std::string_view content, std::string_view prev_hash) {
    thread_local std::string scratch;
    char hex[64];
    if (row_text(scratch, seq, id, occurred_at, action, outcome, content, prev_hash)) {
        if (!sha256_hex_into(scratch, hex)) return fail("SHA-256 is not available");
        return std::string(hex, 64);
    }
    return database::upgrades::audit_row_hash(seq, id, occurred_at, action, outcome, content,
                                              prev_hash);
}

Result<ChainState> state(Connection& c, StatementCache* cache) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        sqlite::Statement own;
        sqlite::Statement* stmt = KLV_TRY(statement(
            c, cache, own,
            "SELECT head_seq, head_hash, checkpoint_seq, checkpoint_hash FROM audit_chain_state "
            "WHERE singleton = 1"));
        bool row = KLV_TRY(stmt->step());
        if (row) {
            ChainState st{{stmt->column_int64(0), stmt->column_text(1)},
                          {stmt->column_int64(2), stmt->column_text(3)}};
            (void)stmt->reset();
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
    auto st = KLV_TRY(state(c, cache));
    Link link;
    link.seq = st.head.seq + 1;
    link.prev_hash = st.head.hash;
    link.content_hash = KLV_TRY(content_hash(server_id, target, detail));
    link.hash = KLV_TRY(
        row_hash(link.seq, id, occurred_at, action, outcome, link.content_hash, link.prev_hash));
    sqlite::Statement own;
    sqlite::Statement* update =
        KLV_TRY(statement(c, cache, own,
                          "UPDATE audit_chain_state SET head_seq = ?1, head_hash = ?2 WHERE "
                          "singleton = 1"));
    Status s = update->bind(1, link.seq);
    if (s) s = update->bind(2, link.hash);
    if (s) s = update->run();
    if (!s) return std::unexpected(s.error());
    return link;
}

void refresh_head(Connection& c) {
    auto st = state(c);
    if (!st) return;
    publish_head(fmt::format("{}:{}", st->head.seq, st->head.hash));
}

Result<std::int64_t> delete_rows(Connection& c, std::string_view condition,
                                 const std::vector<Param>& params) {
    auto keep = KLV_TRY(c.prepare(fmt::format(
        "INSERT OR IGNORE INTO audit_chain_stubs (seq, prev_hash, hash) SELECT seq, prev_hash, "
        "hash FROM audit_log WHERE seq IS NOT NULL AND prev_hash IS NOT NULL AND hash IS NOT "
        "NULL AND ({})",
        condition)));
    if (auto st = bind_all(keep, params); !st) return std::unexpected(st.error());
    if (auto st = keep.run(); !st) return std::unexpected(st.error());
    auto del = KLV_TRY(c.prepare(fmt::format("DELETE FROM audit_log WHERE {}", condition)));
    if (auto st = bind_all(del, params); !st) return std::unexpected(st.error());
    if (auto st = del.run(); !st) return std::unexpected(st.error());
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

// Every position after the checkpoint, stored rows and stubs together, in the order of their
// positions. The last column tells a stored row (1) from a stub (0).
// The same positions in two statements: the stored rows in the order they were stored (a scan
// of the table, without a look-up through the index on seq for every row) and the stubs.
constexpr std::string_view kStoredRowsSql =
    "SELECT seq, prev_hash, hash, id, occurred_at, action, outcome, server_id, target, detail, "
    "content_hash, scrubbed, 1 FROM audit_log WHERE +seq > ?1 ORDER BY rowid";
constexpr std::string_view kStubsSql =
    "SELECT seq, prev_hash, hash, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0 FROM "
    "audit_chain_stubs WHERE seq > ?1 ORDER BY seq";
constexpr std::string_view kWalkSql =
    "SELECT seq, prev_hash, hash, id, occurred_at, action, outcome, server_id, target, detail, "
    "content_hash, scrubbed, 1 FROM audit_log WHERE seq > ?1 UNION ALL SELECT seq, prev_hash, "
    "hash, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0 FROM audit_chain_stubs WHERE seq "
    "> ?1 ORDER BY seq";
constexpr std::string_view kUnchainedSql =
    "SELECT id, occurred_at, action FROM audit_log WHERE seq IS NULL OR prev_hash IS NULL OR "
    "content_hash IS NULL OR hash IS NULL ORDER BY occurred_at LIMIT 1";

// The text columns of the walk, columns 1 to 10 of the statement.
enum Field : int {
    kPrevHash,
    kHash,
    kId,
    kTime,
    kAction,
    kOutcome,
    kServerId,
    kTarget,
    kDetail,
    kContentHash,
    kFieldCount
};

// One walked position: its texts live in the chunk's arena.
struct Position {
    std::int64_t seq = 0;
    std::size_t offset[kFieldCount] = {};
    std::size_t length[kFieldCount] = {};
    unsigned nulls = 0;
    bool scrubbed = false;
    bool stored_row = false;
    // Filled by hashing.
    bool content_ok = false;
    bool hash_ok = false;
    bool hash_failed = false;
};

// A run of consecutive positions, copied out of the statement so that other threads can hash
// them while the walk reads on. Reused: clearing keeps the memory.
struct Chunk {
    std::string arena;
    std::vector<Position> rows;
    bool hashed = false;

    bool null(const Position& p, Field f) const { return ((p.nulls >> f) & 1u) != 0; }
    std::string_view text(const Position& p, Field f) const {
        return {arena.data() + p.offset[f], p.length[f]};
    }
    std::optional<std::string_view> maybe(const Position& p, Field f) const {
        if (null(p, f)) return std::nullopt;
        return text(p, f);
    }
    std::optional<std::string> copy(const Position& p, Field f) const {
        if (null(p, f)) return std::nullopt;
        return std::string(text(p, f));
    }
    void clear() {
        arena.clear();
        rows.clear();
        hashed = false;
    }
};

constexpr std::size_t kChunkRows = 1024;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Below this many positions the walk hashes on its own thread.
constexpr std::int64_t kParallelFrom = 4 * static_cast<std::int64_t>(kChunkRows);
constexpr unsigned kMaxHashThreads = 6;

void take_row(const sqlite::Statement& walk, Chunk& chunk) {
    sqlite3_stmt* stmt = walk.handle();
    Position p;
    p.seq = sqlite3_column_int64(stmt, 0);
    for (int f = 0; f < kFieldCount; ++f) {
        const int column = f + 1;
        // A text pointer is null for SQL NULL (and for a failed conversion, which reads as "").
        const unsigned char* text = sqlite3_column_text(stmt, column);
        if (text == nullptr) {
            if (sqlite3_column_type(stmt, column) == SQLITE_NULL) p.nulls |= 1u << f;
            continue;
        }
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
        p.offset[f] = chunk.arena.size();
        p.length[f] = n;
        chunk.arena.append(reinterpret_cast<const char*>(text), n);
    }
    p.scrubbed = sqlite3_column_int64(stmt, 11) != 0;
    p.stored_row = sqlite3_column_int64(stmt, 12) != 0;
    chunk.rows.push_back(p);
}

bool is_stub(const Chunk& ch, const Position& p) {
    return ch.null(p, kId) || ch.null(p, kTime) || ch.null(p, kAction);
}

// Recomputes both hashes of every stored row of the chunk and compares them with the stored
// texts. The row hash takes the stored content hash, so a scrubbed row still proves its place.
void hash_chunk(Chunk& ch) {
    thread_local std::string scratch;
    char hex[64];
    for (Position& p : ch.rows) {
        if (is_stub(ch, p) || ch.null(p, kOutcome) || ch.null(p, kContentHash) ||
            ch.null(p, kPrevHash))
            continue;
        if (!content_hash_into(scratch, ch.maybe(p, kServerId), ch.maybe(p, kTarget),
                               ch.maybe(p, kDetail), hex)) {
            p.hash_failed = true;
            continue;
        }
        p.content_ok = ch.text(p, kContentHash) == std::string_view(hex, 64);
        if (!row_hash_into(scratch, p.seq, ch.text(p, kId), ch.text(p, kTime), ch.text(p, kAction),
                           ch.text(p, kOutcome), ch.text(p, kContentHash), ch.text(p, kPrevHash),
                           hex)) {
            p.hash_failed = true;
            continue;
        }
        p.hash_ok = ch.text(p, kHash) == std::string_view(hex, 64);
    }
}

// Threads that hash submitted chunks; the walk waits for each chunk in its own order.
class HashPool {
  public:
    explicit HashPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            auto t = threads::spawn("audit-verify", [this] { work(); });
            if (!t) break;  // fewer helpers (or none) only make the walk slower
            threads_.push_back(std::move(*t));
        }
    }
    ~HashPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    std::size_t size() const { return threads_.size(); }
    void submit(Chunk* ch) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(ch);
        }
        work_ready_.notify_one();
    }
    void wait(Chunk* ch) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return ch->hashed; });
    }

  private:
    void work() {
        for (;;) {
            Chunk* ch = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                ch = queue_.front();
                queue_.pop_front();
            }
            hash_chunk(*ch);
            {
                std::lock_guard lock(mutex_);
                ch->hashed = true;
            }
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable done_;
    std::deque<Chunk*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Where the walk reads its positions. In position order one statement reads them all. In storage
// order the stored rows come in rowid order, merged with the stubs by position; that is the
// position order as long as rows were appended while the chain grew, and the source reports when
// a stored row breaks it (or holds a position that is not an integer).
class Positions {
  public:
    enum class Order { storage, position };
    enum class Next { row, done, out_of_order };

    static Result<Positions> open(Connection& c, Order order, std::int64_t after) {
        Positions p;
        p.order_ = order;
        p.rows_ = KLV_TRY(c.prepare(order == Order::position ? kWalkSql : kStoredRowsSql));
        if (auto s = p.rows_.bind(1, after); !s) return std::unexpected(s.error());
        if (order == Order::storage) {
            p.stubs_ = KLV_TRY(c.prepare(kStubsSql));
            if (auto s = p.stubs_.bind(1, after); !s) return std::unexpected(s.error());
        }
        return p;
    }

    // Copies the next position into the chunk.
    Result<Next> next(Chunk& ch) {
        if (order_ == Order::position) {
            bool row = KLV_TRY(rows_.step());
            if (!row) return Next::done;
            take_row(rows_, ch);
            return Next::row;
        }
        if (!started_) {
            started_ = true;
            bool in_order = KLV_TRY(advance_rows());
            if (!in_order) return Next::out_of_order;
            KLV_TRY(advance_stubs());
        }
        if (!has_row_ && !has_stub_) return Next::done;
        if (has_row_ && (!has_stub_ || row_seq_ <= stub_seq_)) {
            take_row(rows_, ch);
            bool in_order = KLV_TRY(advance_rows());
            if (!in_order) return Next::out_of_order;
        } else {
            take_row(stubs_, ch);
            KLV_TRY(advance_stubs());
        }
        return Next::row;
    }

    void reset() {
        (void)rows_.reset();
        if (order_ == Order::storage) (void)stubs_.reset();
    }

  private:
    // Steps the stored rows; false when the new row is out of position order.
    Result<bool> advance_rows() {
        has_row_ = KLV_TRY(rows_.step());
        if (!has_row_) return true;
        if (sqlite3_column_type(rows_.handle(), 0) != SQLITE_INTEGER) return false;
        const std::int64_t seq = rows_.column_int64(0);
        if (seen_row_ && seq <= row_seq_) return false;
        seen_row_ = true;
        row_seq_ = seq;
        return true;
    }
    Result<bool> advance_stubs() {
        has_stub_ = KLV_TRY(stubs_.step());
        if (has_stub_) stub_seq_ = stubs_.column_int64(0);
        return true;
    }

    Order order_ = Order::position;
    sqlite::Statement rows_;
    sqlite::Statement stubs_;
    bool started_ = false;
    bool has_row_ = false;
    bool has_stub_ = false;
    bool seen_row_ = false;
    std::int64_t row_seq_ = 0;
    std::int64_t stub_seq_ = 0;
};

// Why the walk stopped before its end.
struct Stop {
    enum Kind { broken, unchained, failed, out_of_order } kind;
    std::optional<BrokenRow> row;
    std::optional<Error> error;
};

struct WalkState {
    ChainReport report;
    std::int64_t prev_seq = 0;
    std::string prev_hash;
};

// The checks of each position in order, on hashes already computed.
std::optional<Stop> check_chunk(const Chunk& ch, WalkState& w) {
    for (const Position& p : ch.rows) {
        // A stored row without its chain values means an unchained row exists, which is
        // reported before anything walked.
        if (p.stored_row &&
            (ch.null(p, kPrevHash) || ch.null(p, kContentHash) || ch.null(p, kHash)))
            return Stop{Stop::unchained, std::nullopt, std::nullopt};
        auto brk = [&](const char* reason) {
            return Stop{
                Stop::broken,
                BrokenRow{p.seq, ch.copy(p, kId), ch.copy(p, kTime), ch.copy(p, kAction), reason},
                std::nullopt};
        };
        const bool follows =
            w.prev_seq != std::numeric_limits<std::int64_t>::max() && p.seq == w.prev_seq + 1;
        if (!follows || ch.null(p, kPrevHash) || ch.text(p, kPrevHash) != w.prev_hash)
            return brk("link_broken");
        if (is_stub(ch, p)) {
            ++w.report.removed;
            w.prev_seq = p.seq;
            w.prev_hash.assign(ch.text(p, kHash));
            continue;
        }
        if (ch.null(p, kOutcome))
            return Stop{Stop::failed, std::nullopt,
                        Error("audit row has no outcome although it is chained")};
        if (p.hash_failed)
            return Stop{Stop::failed, std::nullopt, Error("SHA-256 is not available")};
        if (!p.content_ok) {
            if (!p.scrubbed) return brk("content_changed");
            ++w.report.scrubbed;
        }
        if (!p.hash_ok) return brk("hash_mismatch");
        ++w.report.checked;
        w.prev_seq = p.seq;
        w.prev_hash.assign(ch.text(p, kHash));
    }
    return std::nullopt;
}

// Walks the positions after the checkpoint. Stored rows are copied out in chunks and, for a long
// chain, hashed by helper threads while the statement reads on; the checks then run in order.
// Returns the report (intact or broken) or why the walk could not finish.
std::variant<ChainReport, Stop> walk_chain(Connection& c, ChainReport base,
                                           Positions::Order order) {
    auto walk = Positions::open(c, order, base.checkpoint.seq);
    if (!walk) return Stop{Stop::failed, std::nullopt, walk.error()};

    WalkState w;
    w.report = std::move(base);
    w.prev_seq = w.report.checkpoint.seq;
    w.prev_hash = w.report.checkpoint.hash;
    // A break carries the counters reached before it.
    auto finish = [&](Stop stop) -> std::variant<ChainReport, Stop> {
        if (stop.kind == Stop::broken)
            return ChainReport::broken(std::move(w.report), std::move(*stop.row));
        return stop;
    };

    // Declared before the pool, so that on an early return the helpers are joined before the
    // chunks they may still be hashing are freed.
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::vector<Chunk*> spare;
    std::deque<Chunk*> pending;  // submitted, in walk order
    std::optional<HashPool> pool;
    const std::int64_t positions = w.report.head.seq - w.report.checkpoint.seq;
    if (positions >= kParallelFrom) {
        unsigned cores = std::thread::hardware_concurrency();
        unsigned helpers = std::min(cores > 1 ? cores - 1 : 0u, kMaxHashThreads);
        if (helpers > 0) {
            pool.emplace(helpers);
            if (pool->size() == 0) pool.reset();
        }
    }
    // Enough chunks in flight to keep every helper busy while the walk fills the next one.
    const std::size_t in_flight = pool ? 2 * pool->size() + 2 : 1;

    auto settle = [&](Chunk* ch) -> std::optional<Stop> {
        if (pool)
            pool->wait(ch);
        else
            hash_chunk(*ch);
        auto stop = check_chunk(*ch, w);
        ch->clear();
        spare.push_back(ch);
        return stop;
    };

    std::optional<Error> step_error;
    for (bool done = false; !done;) {
        if (spare.empty()) {
            if (chunks.size() < in_flight) {
                chunks.push_back(std::make_unique<Chunk>());
                spare.push_back(chunks.back().get());
            } else {
                Chunk* oldest = pending.front();
                pending.pop_front();
                if (auto stop = settle(oldest)) return finish(std::move(*stop));
            }
        }
        Chunk* ch = spare.back();
        spare.pop_back();
        while (ch->rows.size() < kChunkRows && ch->arena.size() < kChunkBytes) {
            auto next = walk->next(*ch);
            if (!next) step_error = next.error();
            if (next && *next == Positions::Next::out_of_order)
                return Stop{Stop::out_of_order, std::nullopt, std::nullopt};
            if (!next || *next == Positions::Next::done) {
                done = true;
                break;
            }
        }
        if (ch->rows.empty()) {
            spare.push_back(ch);
            continue;
        }
        if (pool) pool->submit(ch);
        pending.push_back(ch);
    }
    (void)walk->reset();
    while (!pending.empty()) {
        Chunk* ch = pending.front();
        pending.pop_front();
        if (auto stop = settle(ch)) return finish(std::move(*stop));
    }
    // A failed read counts only when no break lies before it.
    if (step_error) return Stop{Stop::failed, std::nullopt, std::move(step_error)};

    ChainReport report = std::move(w.report);
    if (w.prev_seq != report.head.seq || w.prev_hash != report.head.hash)
        return ChainReport::broken(
            std::move(report),
            BrokenRow{w.prev_seq, std::nullopt, std::nullopt, std::nullopt, "head_mismatch"});
    return report;
}

// Maps the database file into memory while the walk reads it, which spares a copy of every page
// through the page cache, and gives the connection its own setting back afterwards. Without a
// file (an in-memory database) the setting does nothing.
class MappedReads {
  public:
    explicit MappedReads(Connection& c) : c_(c) {
        auto before = c_.query_int64("PRAGMA mmap_size");
        if (!before) return;
        before_ = *before;
        (void)c_.exec("PRAGMA mmap_size = 2147418112");
    }
    ~MappedReads() {
        if (before_) (void)c_.exec(fmt::format("PRAGMA mmap_size = {}", *before_));
    }
    MappedReads(const MappedReads&) = delete;
    MappedReads& operator=(const MappedReads&) = delete;

  private:
    Connection& c_;
    std::optional<std::int64_t> before_;
};

// Whether a statement of fixed text finds a row.
Result<bool> finds_row(Connection& c, std::string_view sql, std::optional<std::int64_t> param) {
    auto stmt = KLV_TRY(c.prepare(sql));
    if (param)
        if (auto s = stmt.bind(1, *param); !s) return std::unexpected(s.error());
    return stmt.step();
}

}  // namespace

Result<ChainReport> verify(Connection& c) {
    auto st = KLV_TRY(state(c));
    ChainReport report;
    report.head = st.head;
    report.checkpoint = st.checkpoint;

    auto before = KLV_TRY(c.prepare("SELECT COUNT(*) FROM audit_log WHERE seq <= ?1"));
    if (auto s = before.bind(1, st.checkpoint.seq); !s) return std::unexpected(s.error());
    bool counted = KLV_TRY(before.step());
    std::int64_t n = counted ? before.column_int64(0) : 0;
    report.before_checkpoint = n < 0 ? 0 : static_cast<std::uint64_t>(n);

    std::variant<ChainReport, Stop> walked;
    {
        MappedReads mapped(c);
        // Storage order is position order for a log written by appending; only an intact walk
        // in that order is taken as it is. Anything else (a break, rows stored out of order) is
        // walked again in position order, which gives the first break exactly.
        walked = walk_chain(c, report, Positions::Order::storage);
        const auto* fast = std::get_if<ChainReport>(&walked);
        if (!fast || !fast->intact) walked = walk_chain(c, report, Positions::Order::position);
    }

    // An unchained row anywhere is the answer, before anything walked. The full search for one
    // has no index, so an intact walk asks only about the rows it did not see: those without a
    // position (indexed) and those at or before the checkpoint (an indexed range). Every other
    // stored row was walked, and the walk stops at one without its chain values.
    bool search = true;
    if (const auto* walked_report = std::get_if<ChainReport>(&walked);
        walked_report && walked_report->intact) {
        bool unplaced =
            KLV_TRY(finds_row(c, "SELECT 1 FROM audit_log WHERE seq IS NULL LIMIT 1", {}));
        bool early =
            KLV_TRY(finds_row(c,
                              "SELECT 1 FROM audit_log WHERE seq <= ?1 AND (prev_hash IS NULL OR "
                              "content_hash IS NULL OR hash IS NULL) LIMIT 1",
                              st.checkpoint.seq));
        search = unplaced || early;
    }
    if (search) {
        auto unchained = KLV_TRY(c.prepare(kUnchainedSql));
        bool found = KLV_TRY(unchained.step());
        if (found)
            return ChainReport::broken(std::move(report),
                                       BrokenRow{std::nullopt, unchained.column_optional_text(0),
                                                 unchained.column_optional_text(1),
                                                 unchained.column_optional_text(2), "unchained"});
    }

    if (auto* done = std::get_if<ChainReport>(&walked)) return std::move(*done);
    Stop& stop = std::get<Stop>(walked);
    if (stop.kind == Stop::failed && stop.error) return std::unexpected(std::move(*stop.error));
    // The walk met a row without its chain values that the search no longer finds.
    return fail("the audit log changed while it was verified");
}

}  // namespace klv::audit_log::chain
