#pragma once
// A multi-pattern literal matcher over the known secrets (each at least 4 bytes long).
//
// It indexes 4-byte grams. For values of 8 bytes or more it samples the text at a stride k no
// larger than (shortest such value - 3): every occurrence then covers exactly one sampled
// position, and the value's grams at offsets 0..k-1 are indexed so that the sampled gram finds
// it. Values of 4 to 7 bytes are indexed by their first gram and looked for at every position.
// A bit filter over gram hashes rejects almost every position with one load, one multiply and
// one bit test, so text without secrets is scanned at several bytes per cycle, and a rebuild
// after a registration is linear in the number of values.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace klv::redaction {

class Matcher {
  public:
    explicit Matcher(std::vector<std::string> values);

    // Calls on_match(start, end) once for every occurrence of every value, overlapping ones
    // included (not in order of start). on_match returns false to stop the scan.
    template <class F>
    void for_each_match(std::string_view text, F&& on_match) const;

    bool any(std::string_view text) const {
        bool found = false;
        for_each_match(text, [&](std::size_t, std::size_t) {
            found = true;
            return false;
        });
        return found;
    }

    std::size_t size() const { return values_.size(); }

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Entry {
        std::uint32_t value;         // index into values_
        std::uint32_t offset;        // where the gram lies in the value
        std::uint32_t next = kNone;  // the next entry with the same gram
    };
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t head = kNone;  // first entry with this gram; kNone marks an empty slot
    };
    // One gram index, scanned at one stride.
    struct Index {
        std::size_t stride = 1;
        unsigned shift = 0;
        std::vector<std::uint64_t> filter;
        std::vector<Slot> slots;
        std::uint32_t slot_mask = 0;
        std::vector<Entry> entries;

        bool empty() const { return entries.empty(); }
        std::uint32_t hash(std::uint32_t k) const { return (k * 0x9E3779B1u) >> shift; }
        const Slot* lookup(std::uint32_t k) const;
    };

    static std::uint32_t load4(const char* p) {
        std::uint32_t k;
        std::memcpy(&k, p, 4);
        return k;
    }
    void build(Index& index, std::vector<Entry> entries);
    template <class F>
    bool scan(const Index& index, std::string_view text, F& on_match) const;

    std::vector<std::string> values_;
    Index short_;  // 4 to 7 bytes, every position
    Index long_;   // 8 bytes and more, sampled
};

template <class F>
bool Matcher::scan(const Index& index, std::string_view text, F& on_match) const {
    const std::size_t n = text.size();
    const char* p = text.data();
    const std::uint64_t* filter = index.filter.data();
    const std::size_t stride = index.stride;
    for (std::size_t i = 0; i + 4 <= n; i += stride) {
        const std::uint32_t k = load4(p + i);
        const std::uint32_t h = index.hash(k);
        if (!((filter[h >> 6] >> (h & 63)) & 1)) [[likely]]
            continue;
        const Slot* slot = index.lookup(k);
        if (slot == nullptr) continue;
        for (std::uint32_t e = slot->head; e != kNone; e = index.entries[e].next) {
            const Entry& entry = index.entries[e];
            if (entry.offset > i) continue;
            const std::size_t start = i - entry.offset;
            const std::string& v = values_[entry.value];
            if (v.size() <= n - start && std::memcmp(p + start, v.data(), v.size()) == 0) {
                if (!on_match(start, start + v.size())) return false;
            }
        }
    }
    return true;
}

template <class F>
void Matcher::for_each_match(std::string_view text, F&& on_match) const {
    if (text.size() < 4) return;
    if (!long_.empty() && !scan(long_, text, on_match)) return;
    if (!short_.empty()) scan(short_, text, on_match);
}

}  // namespace klv::redaction
