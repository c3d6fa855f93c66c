#pragma once
// A rolling plan: work through the targets of a multi-host operation in consecutive batches,
// with a pause between batches and a failure limit. Multi-host runs take it from their request;
// schedules store it in this JSON form and apply it the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/record.hpp"

namespace klv::rolling {

// A batch's size: a number of hosts or a share of the targets in percent.
struct BatchSize {
    enum class Kind { count, percent };
    Kind kind = Kind::count;
    std::uint32_t value = 0;

    static BatchSize count(std::uint32_t n) { return {Kind::count, n}; }
    static BatchSize percent(std::uint32_t p) { return {Kind::percent, p}; }
    bool operator==(const BatchSize&) const = default;
};

struct Rolling {
    BatchSize batch;
    std::uint32_t pause_seconds = 0;
    std::optional<std::uint32_t> max_failures;
    std::optional<std::uint32_t> max_failure_percent;

    // The first rule the plan breaks, or nothing. The plan is not compared with the number of
    // targets: a count above it gives one batch.
    std::optional<std::string> validate() const;
    // "rolling, batches of 5" or "rolling, batches of 20%".
    static std::string describe(const BatchSize& batch);

    bool operator==(const Rolling&) const = default;
};

// A half-open range [first, second) of target positions.
using Batch = std::pair<std::size_t, std::size_t>;

// The batches of n targets in order: one batch [0, n) without a size (also for no targets);
// otherwise batches of the size (a count of 0 and a share that rounds to 0 count as 1).
std::vector<Batch> batches(const std::optional<BatchSize>& size, std::size_t n);

inline constexpr std::string_view kOneKeyMessage =
    "a batch size has exactly one of `count` and `percent`";

}  // namespace klv::rolling

// {"count": n} or {"percent": n}.
template <>
struct klv::records::Custom<klv::rolling::BatchSize> {
    static constexpr std::string_view expectation = "a batch size";
    static constexpr std::string_view page_type = "{ count: number } | { percent: number }";

    template <class C>
    static void read(C& c, klv::rolling::BatchSize& out) {
        using Kind = klv::rolling::BatchSize::Kind;
        if (c.peek() != Token::Object) c.fail_type(expectation);
        c.begin_object();
        std::string_view key;
        bool seen = false;
        while (c.next_key(key)) {
            if (seen) c.fail_key(std::string(klv::rolling::kOneKeyMessage));
            static constexpr std::array<std::string_view, 2> names = {"count", "percent"};
            if (key == "count")
                out.kind = Kind::count;
            else if (key == "percent")
                out.kind = Kind::percent;
            else
                c.fail_key(unknown_variant(key, names));
            read_value(c, out.value);
            seen = true;
        }
        if (!seen) c.fail(std::string(klv::rolling::kOneKeyMessage));
    }

    static void write(std::string& out, const klv::rolling::BatchSize& v) {
        out.append(v.kind == klv::rolling::BatchSize::Kind::count ? "{\"count\":"
                                                                  : "{\"percent\":");
        write_to(out, v.value);
        out.push_back('}');
    }
};

template <>
struct klv::records::Schema<klv::rolling::Rolling> {
    using R = klv::rolling::Rolling;
    static constexpr std::string_view name = "Rolling";
    static constexpr auto fields =
        std::tuple{field("batch", &R::batch, kRequired), field("pause_seconds", &R::pause_seconds),
                   field("max_failures", &R::max_failures),
                   field("max_failure_percent", &R::max_failure_percent)};
};
