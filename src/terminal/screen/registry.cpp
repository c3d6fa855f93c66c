#include "terminal/screen/registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/priority.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "models/environment.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::terminal::screen {
namespace {

// Heterogeneous lookup, so that a session id given as a view needs no string of its own.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ScreenEntry>, IdHash, std::equal_to<>> entries;
};

// Never destroyed: output threads may still feed and release entries while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool is_one_of(unsigned char b, std::string_view set) {
    return set.find(static_cast<char>(b)) != std::string_view::npos;
}

// Runs one byte through the filter; true when the byte is text to keep.
bool keep(FilterState& state, unsigned char b) {
    using S = FilterState;
    switch (state) {
        case S::text:
            if (b == 27) {
                state = S::escape;
                return false;
            }
            return b == 9 || b == 10 || (b >= 32 && b != 127);
        case S::escape:
            if (b == '[')
                state = S::csi;
            else if (is_one_of(b, "PX]^_"))
                state = S::string;
            else if (is_one_of(b, "#%()*+-./"))
                state = S::one_more;
            else if (b != 27)
                state = S::text;
            return false;
        case S::csi:
            if ((b >= 64 && b <= 126) || b == 24 || b == 26)
                state = S::text;
            else if (b == 27)
                state = S::escape;
            return false;
        case S::string:
            if (b == 7 || b == 24 || b == 26)
                state = S::text;
            else if (b == 27)
                state = S::string_escape;
            return false;
        case S::string_escape:
            if (b == '\\')
                state = S::text;
            else if (b != 27)
                state = S::string;
            return false;
        case S::one_more:
            state = S::text;
            return false;
    }
    return false;
}

// Bytes of text the filter keeps as they are in its text state: tab, line feed, and everything
// from the space on but DEL (bytes of 128 and above are checked as UTF-8 afterwards).
constexpr bool is_text(unsigned char b) {
    return b == 9 || b == 10 || (b >= 32 && b != 127);
}

// Appends what the filter keeps of the bytes to `out`, a run of text at a time.
void filter_into(FilterState& state, std::string_view bytes, std::string& out) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        if (state == FilterState::text) {
            const char* run = p;
            while (p < end && is_text(static_cast<unsigned char>(*p)))
                ++p;
            out.append(run, static_cast<std::size_t>(p - run));
            if (p == end) break;
        } else if (state == FilterState::csi) {
            // Parameter and intermediate bytes leave a control sequence where it is.
            while (p < end && static_cast<unsigned char>(*p) >= 0x20 &&
                   static_cast<unsigned char>(*p) < 0x40)
                ++p;
            if (p == end) break;
        }
        (void)keep(state, static_cast<unsigned char>(*p));
        ++p;
    }
}

// Output is interpreted a slice at a time, so that a reader or the output thread waits for the
// screen worker at most that long.
constexpr std::size_t kSlice = 64 * 1024;
// A drained pending buffer keeps at most this much room for the next output.
constexpr std::size_t kPendingKept = 16 * 1024;

std::size_t waiting(const ScreenEntry& entry) {
    return entry.pending.size() - entry.pending_from;
}

void drained(ScreenEntry& entry) {
    entry.pending_from = 0;
    if (entry.pending.capacity() > kPendingKept)
        std::string().swap(entry.pending);
    else
        entry.pending.clear();
}

// With both of the entry's mutexes held: interprets up to `limit` of the waiting bytes.
void feed_model(ScreenEntry& entry, std::size_t limit) {
    const std::size_t n = std::min(limit, waiting(entry));
    entry.screen->process(std::string_view(entry.pending).substr(entry.pending_from, n));
    entry.pending_from += n;
    if (waiting(entry) == 0) drained(entry);
}

// The one screen worker, shared by every entry: the entries whose model has output waiting, in
// the order they asked. It runs at a lower priority than the terminals it follows, which lose
// nothing when it falls behind: the output thread then does the work itself.
struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::weak_ptr<ScreenEntry>> queue;
    bool started = false;
    bool failed = false;  // no thread could be made: every output thread feeds its own model
};

// Never destroyed, like the registry: the worker runs until the process ends.
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

void work() {
    priority::run_below_the_window();
    Worker& w = worker();
    std::string batch;
    for (;;) {
        std::shared_ptr<ScreenEntry> entry;
        {
            std::unique_lock lock(w.mutex);
            w.wake.wait(lock, [&] { return !w.queue.empty(); });
            entry = w.queue.front().lock();
            w.queue.pop_front();
        }
        if (!entry) continue;
        std::unique_lock lock(entry->mutex);
        std::unique_lock model(entry->model_mutex, std::try_to_lock);
        while (!model.owns_lock()) {
            // A reader or the output thread is bringing the model up to date: wait for it
            // without holding the entry, then look again.
            lock.unlock();
            { std::lock_guard wait(entry->model_mutex); }
            lock.lock();
            model = std::unique_lock(entry->model_mutex, std::try_to_lock);
        }
        const std::size_t n = std::min(kSlice, waiting(*entry));
        batch.assign(entry->pending, entry->pending_from, n);
        entry->pending_from += n;
        const bool more = waiting(*entry) > 0;
        if (!more) {
            drained(*entry);
            entry->queued = false;
        }
        lock.unlock();
        entry->screen->process(batch);
        model.unlock();
        if (more) {
            // To the back of the queue, so that every busy terminal gets its turn.
            std::lock_guard queue_lock(w.mutex);
            w.queue.push_back(entry);
        }
    }
}

// Asks the worker to bring the entry's model up to date; false when there is no worker.
bool queue_for_worker(ScreenEntry& entry) {
    std::weak_ptr<ScreenEntry> weak = entry.weak_from_this();
    if (weak.expired()) return false;  // not shared: nobody else could read it meanwhile
    Worker& w = worker();
    std::lock_guard lock(w.mutex);
    if (w.failed) return false;
    if (!w.started) {
        auto thread = threads::spawn("screen-model", work);
        if (!thread) {
            w.failed = true;
            return false;
        }
        thread->detach();
        w.started = true;
    }
    w.queue.push_back(std::move(weak));
    w.wake.notify_one();
    return true;
}

}  // namespace

bool SessionMeta::is_production() const {
    return environment && environment::is_production(*environment);
}

std::shared_ptr<ScreenEntry> register_screen(SessionMeta meta, std::uint16_t cols,
                                             std::uint16_t rows) {
    auto entry = std::make_shared<ScreenEntry>();
    entry->opened_at = std::chrono::system_clock::now();
    entry->sequence = SEQUENCE.fetch_add(1);
    entry->screen =
        make_screen_model(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1));
    entry->meta = std::move(meta);
    std::shared_ptr<ScreenEntry> replaced;  // released after the registry's lock
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto [it, inserted] = r.entries.try_emplace(entry->meta.session_id, entry);
        if (!inserted) replaced = std::exchange(it->second, entry);
    }
    prune_exited();
    return entry;
}

void prune_exited() {
    std::vector<std::shared_ptr<ScreenEntry>> removed;  // released after the registry's lock
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.entries.size() <= kPruneAbove) return;
    std::vector<std::pair<std::uint64_t, std::string>> ended;
    for (const auto& [id, entry] : r.entries) {
        std::lock_guard entry_lock(entry->mutex);
        if (entry->exited) ended.emplace_back(entry->sequence, id);
    }
    std::sort(ended.begin(), ended.end());
    const std::size_t excess = r.entries.size() - kPruneAbove;
    for (std::size_t i = 0; i < std::min(excess, ended.size()); ++i) {
        auto it = r.entries.find(ended[i].second);
        removed.push_back(std::move(it->second));
        r.entries.erase(it);
    }
}

std::shared_ptr<ScreenEntry> get(std::string_view session_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(session_id);
    return it == r.entries.end() ? nullptr : it->second;
}

void remove(std::string_view session_id) {
    std::shared_ptr<ScreenEntry> removed;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(session_id);
    if (it == r.entries.end()) return;
    removed = std::move(it->second);
    r.entries.erase(it);
}

void remove_if_same(std::string_view session_id, const std::shared_ptr<ScreenEntry>& entry) {
    std::shared_ptr<ScreenEntry> removed;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(session_id);
    if (it == r.entries.end() || it->second != entry) return;
    removed = std::move(it->second);
    r.entries.erase(it);
}

void append_output(ScreenEntry& entry, std::string_view bytes) {
    if (!bytes.empty()) {
        if (waiting(entry) == 0) {
            drained(entry);
        } else if (entry.pending_from >= entry.pending.size() / 2) {
            entry.pending.erase(0, entry.pending_from);
            entry.pending_from = 0;
        }
        entry.pending.append(bytes);
        if (waiting(entry) > kPendingLimit) {
            // The worker has fallen behind: this thread interprets the excess itself.
            std::lock_guard model(entry.model_mutex);
            feed_model(entry, waiting(entry) - kPendingLimit);
        }
        if (!entry.queued) {
            if (queue_for_worker(entry)) {
                entry.queued = true;
            } else {
                std::lock_guard model(entry.model_mutex);
                feed_model(entry, waiting(entry));
            }
        }
    }

    // The held bytes and the kept ones go straight onto the text, and are checked there.
    std::string& recent = entry.recent;
    const std::size_t start = recent.size();
    const std::size_t needed = start + entry.held_utf8.size() + bytes.size();
    if (needed > recent.capacity()) {
        // Grown to the limit and a quarter at once, in a block of exactly that size: letting the
        // string double its own capacity would keep twice the limit for every terminal.
        std::string grown;
        grown.reserve(std::max(needed, entry.recent_limit + entry.recent_limit / 4));
        grown += recent;
        recent.swap(grown);
    }
    recent += entry.held_utf8;
    entry.held_utf8.clear();
    filter_into(entry.filter, bytes, recent);

    const std::size_t tail = utf8::incomplete_tail(std::string_view(recent).substr(start));
    entry.held_utf8.assign(recent, recent.size() - tail, tail);
    recent.resize(recent.size() - tail);
    const std::string_view added = std::string_view(recent).substr(start);
    if (!utf8::is_valid(added)) {
        std::string lossy = utf8::to_lossy(added);
        recent.resize(start);
        recent += lossy;
    }

    if (recent.size() > entry.recent_limit) {
        // The text is valid UTF-8, so a character starts at the first byte that does not
        // continue one.
        std::size_t cut = recent.size() - entry.recent_limit * 3 / 4;
        while (cut < recent.size() && (static_cast<unsigned char>(recent[cut]) & 0xC0) == 0x80)
            ++cut;
        recent.erase(0, cut);
    }
}

void resize(ScreenEntry& entry, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard model(entry.model_mutex);
    // What was printed before the resize is interpreted at the size it was printed at.
    feed_model(entry, waiting(entry));
    entry.screen->resize(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1));
}

std::unique_lock<std::mutex> caught_up(ScreenEntry& entry) {
    std::unique_lock lock(entry.mutex);
    std::unique_lock model(entry.model_mutex);
    // Taken whole, so that the output thread can go on at once while this thread interprets.
    std::string batch;
    batch.swap(entry.pending);
    const std::size_t from = std::exchange(entry.pending_from, 0);
    lock.unlock();
    if (from < batch.size()) entry.screen->process(std::string_view(batch).substr(from));
    return model;
}

std::vector<SessionInfo> list() {
    std::vector<std::shared_ptr<ScreenEntry>> entries;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        entries.reserve(r.entries.size());
        for (const auto& [id, entry] : r.entries)
            entries.push_back(entry);
    }
    std::vector<std::pair<std::uint64_t, SessionInfo>> infos;
    infos.reserve(entries.size());
    for (const auto& entry : entries) {
        std::lock_guard lock(entry->mutex);
        const SessionMeta& m = entry->meta;
        infos.emplace_back(entry->sequence, SessionInfo{.session_id = m.session_id,
                                                        .kind = m.kind,
                                                        .server_id = m.server_id,
                                                        .server_name = m.server_name,
                                                        .environment = m.environment,
                                                        .shell = m.shell,
                                                        .opened_at = time::format_rfc3339(
                                                            entry->opened_at, time::Fraction::kNone,
                                                            time::Offset::kZ),
                                                        .exited = entry->exited,
                                                        .rows = entry->screen->rows(),
                                                        .cols = entry->screen->cols()});
    }
    std::sort(infos.begin(), infos.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SessionInfo> out;
    out.reserve(infos.size());
    for (auto& [sequence, info] : infos)
        out.push_back(std::move(info));
    return out;
}

std::optional<MetaState> meta(std::string_view session_id) {
    auto entry = get(session_id);
    if (!entry) return std::nullopt;
    std::lock_guard lock(entry->mutex);
    return MetaState{entry->meta, entry->exited};
}

std::string shown_text(const ScreenModel& screen) {
    std::string text;
    bool previous_wrapped = false;
    for (std::uint16_t r = 0; r < screen.rows(); ++r) {
        const ScreenRow& row = screen.row(r);
        std::size_t written_end = 0;  // the column after the last cell written
        bool wrote = false;
        const std::size_t used = std::min<std::size_t>(row.used, row.cells.size());
        for (std::size_t c = 0; c < used; ++c) {
            const ScreenCell& cell = row.cells[c];
            if (cell.flags & ScreenCell::kSecondHalf) continue;
            if (cell.empty()) continue;
            text.append(c - written_end, ' ');
            for (char32_t ch : cell.chars) {
                if (ch == 0) break;
                utf8::append(text, ch);
            }
            written_end = c + ((cell.flags & ScreenCell::kWide) ? 2 : 1);
            wrote = true;
        }
        if (!wrote && previous_wrapped) text += '\n';
        if (!row.wrapped) text += '\n';
        previous_wrapped = row.wrapped;
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        lines.push_back(utf8::trim_end(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string redraw(const ScreenModel& screen) {
    const std::uint16_t rows = screen.rows();
    const std::uint16_t cols = screen.cols();
    const ScreenCursor cursor = screen.cursor();
    // The last row with anything on it; the rows below it stay blank.
    int last = -1;
    for (int r = rows - 1; r >= 0 && last < 0; --r) {
        const ScreenRow& row = screen.row(static_cast<std::uint16_t>(r));
        const std::size_t used = std::min<std::size_t>(row.used, row.cells.size());
        for (std::size_t c = 0; c < used; ++c)
            if (!row.cells[c].empty()) {
                last = r;
                break;
            }
    }
    std::string out;
    if (screen.alternate_active()) out += "\x1B[?1049h";
    for (int r = 0; r <= last; ++r) {
        const ScreenRow& row = screen.row(static_cast<std::uint16_t>(r));
        const std::size_t used = std::min<std::size_t>(row.used, row.cells.size());
        std::size_t written = 0;  // columns drawn on this row
        std::size_t blanks = 0;   // empty cells not drawn yet: only text after them needs them
        for (std::size_t c = 0; c < used; ++c) {
            const ScreenCell& cell = row.cells[c];
            if (cell.flags & ScreenCell::kSecondHalf) continue;
            if (cell.empty()) {
                ++blanks;
                continue;
            }
            out.append(blanks, ' ');
            written += blanks;
            blanks = 0;
            for (char32_t ch : cell.chars) {
                if (ch == 0) break;
                utf8::append(out, ch);
            }
            written += (cell.flags & ScreenCell::kWide) ? 2 : 1;
        }
        if (r == last) break;
        if (row.wrapped) {
            // Filled to the last column, the next character wraps as it did on the screen; a
            // wide character one column short of the end wraps by itself.
            const ScreenRow& next = screen.row(static_cast<std::uint16_t>(r + 1));
            const bool wide_next = !next.cells.empty() && (next.cells[0].flags & ScreenCell::kWide);
            if (written < cols && !(wide_next && written + 1 == cols))
                out.append(cols - written, ' ');
        } else {
            out += "\r\n";
        }
    }
    if (last < 0 && cursor.row == 0 && cursor.col == 0) return out;
    out += "\x1B[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
    return out;
}

std::string redraw(ScreenEntry& entry) {
    auto model = caught_up(entry);
    return redraw(*entry.screen);
}

std::optional<std::string> screen_text(std::string_view session_id) {
    auto entry = get(session_id);
    if (!entry) return std::nullopt;
    std::string text;
    {
        auto model = caught_up(*entry);
        text = shown_text(*entry->screen);
    }
    return redaction::redact(text);
}

std::optional<std::string> recent_text(std::string_view session_id, std::size_t max_chars) {
    auto entry = get(session_id);
    if (!entry) return std::nullopt;
    std::string recent;
    {
        std::lock_guard lock(entry->mutex);
        recent = entry->recent;
    }
    std::string masked = redaction::redact(recent);
    std::size_t count = 0;
    for (std::size_t i = 0, len = 0; i < masked.size(); i += len, ++count)
        (void)utf8::decode_at(masked, i, len);
    if (count <= max_chars) return masked;
    std::size_t skip = count - max_chars;
    std::size_t i = 0;
    for (std::size_t len = 0; skip > 0; --skip, i += len)
        (void)utf8::decode_at(masked, i, len);
    return masked.substr(i);
}

bool application_cursor(std::string_view session_id) {
    auto entry = get(session_id);
    if (!entry) return false;
    auto model = caught_up(*entry);
    return entry->screen->application_cursor();
}

}  // namespace klv::terminal::screen
