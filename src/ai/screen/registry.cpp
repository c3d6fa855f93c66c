#include "ai/screen/registry.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/utf8.hpp"

namespace klv::ai_control::screen {
namespace {

// Keeps the size of the screens only, until a terminal emulator takes its place.
class SizeOnlyScreen final : public ScreenModel {
  public:
    SizeOnlyScreen(std::uint16_t cols, std::uint16_t rows) { resize(cols, rows); }
    void process(std::string_view) override {}
    void resize(std::uint16_t cols, std::uint16_t rows) override {
        cols_ = std::max<std::uint16_t>(cols, 1);
        rows_ = std::max<std::uint16_t>(rows, 1);
    }
    std::uint16_t cols() const override { return cols_; }
    std::uint16_t rows() const override { return rows_; }

  private:
    std::uint16_t cols_ = 1;
    std::uint16_t rows_ = 1;
};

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

std::shared_ptr<ScreenEntry> register_screen(SessionMeta meta, std::uint16_t cols,
                                             std::uint16_t rows) {
    auto entry = std::make_shared<ScreenEntry>();
    entry->screen = std::make_unique<SizeOnlyScreen>(cols, rows);
    entry->meta = std::move(meta);
    std::shared_ptr<ScreenEntry> replaced;  // released after the registry's lock
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.entries.try_emplace(entry->meta.session_id, entry);
    if (!inserted) replaced = std::exchange(it->second, entry);
    return entry;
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
    recent.reserve(start + entry.held_utf8.size() + bytes.size());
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

}  // namespace klv::ai_control::screen
