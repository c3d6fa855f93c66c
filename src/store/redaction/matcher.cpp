#include "store/redaction/matcher.hpp"

#include <algorithm>
#include <bit>

namespace klv::redaction {
namespace {
constexpr std::size_t kLongValue = 8;
constexpr std::size_t kMaxStride = 8;
}  // namespace

Matcher::Matcher(std::vector<std::string> values) : values_(std::move(values)) {
    std::size_t shortest_long = SIZE_MAX;
    for (const std::string& v : values_)
        if (v.size() >= kLongValue) shortest_long = std::min(shortest_long, v.size());
    long_.stride = shortest_long == SIZE_MAX ? 1 : std::min(kMaxStride, shortest_long - 3);

    std::vector<Entry> short_entries, long_entries;
    for (std::uint32_t i = 0; i < values_.size(); ++i) {
        if (values_[i].size() >= kLongValue) {
            for (std::uint32_t o = 0; o < long_.stride; ++o)
                long_entries.push_back({i, o});
        } else {
            short_entries.push_back({i, 0});
        }
    }
    build(short_, std::move(short_entries));
    build(long_, std::move(long_entries));
}

void Matcher::build(Index& index, std::vector<Entry> entries) {
    // About 64 filter bits per gram keeps false positives near 1.5% of the sampled positions.
    std::size_t bits = std::bit_ceil(std::max<std::size_t>(entries.size() * 64, 1 << 16));
    bits = std::min<std::size_t>(bits, std::size_t{1} << 24);
    index.shift = 32 - static_cast<unsigned>(std::countr_zero(bits));
    index.filter.assign(entries.empty() ? 0 : bits / 64, 0);
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(entries.size() * 2, 16));
    index.slots.assign(slots, Slot{});
    index.slot_mask = static_cast<std::uint32_t>(slots - 1);
    // One pass: entries with the same gram are chained from their slot.
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t k = load4(values_[entries[i].value].data() + entries[i].offset);
        const std::uint32_t h = index.hash(k);
        index.filter[h >> 6] |= std::uint64_t{1} << (h & 63);
        std::uint32_t s = (k * 0x85EBCA6Bu) & index.slot_mask;
        while (index.slots[s].head != kNone && index.slots[s].key != k)
            s = (s + 1) & index.slot_mask;
        entries[i].next = index.slots[s].head;
        index.slots[s] = Slot{k, i};
    }
    index.entries = std::move(entries);
}

const Matcher::Slot* Matcher::Index::lookup(std::uint32_t k) const {
    std::uint32_t s = (k * 0x85EBCA6Bu) & slot_mask;
    while (slots[s].head != kNone) {
        if (slots[s].key == k) return &slots[s];
        s = (s + 1) & slot_mask;
    }
    return nullptr;
}

}  // namespace klv::redaction
