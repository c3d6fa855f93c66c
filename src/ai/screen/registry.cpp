#include "ai/screen/registry.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "models/environment.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ai_control::screen {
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
    entry.screen->process(bytes);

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
    for (char c : bytes)
        if (keep(entry.filter, static_cast<unsigned char>(c))) recent.push_back(c);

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
    entry.screen->resize(std::max<std::uint16_t>(cols, 1), std::max<std::uint16_t>(rows, 1));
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

std::optional<std::string> screen_text(std::string_view session_id) {
    auto entry = get(session_id);
    if (!entry) return std::nullopt;
    std::string text;
    {
        std::lock_guard lock(entry->mutex);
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
    std::lock_guard lock(entry->mutex);
    return entry->screen->application_cursor();
}

}  // namespace klv::ai_control::screen
