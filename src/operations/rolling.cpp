#include "operations/rolling.hpp"

#include <fmt/format.h>

namespace klv::rolling {

std::optional<std::string> Rolling::validate() const {
    if (batch.kind == BatchSize::Kind::percent && (batch.value < 1 || batch.value > 100))
        return "a batch is 1 to 100% of the targets";
    if (batch.kind == BatchSize::Kind::count && (batch.value < 1 || batch.value > 50))
        return "a batch holds 1 to 50 hosts";
    if (pause_seconds > 3600) return "the pause between batches is at most 3600 seconds";
    if (max_failures && (*max_failures < 1 || *max_failures > 50))
        return "the failure limit is 1 to 50 hosts";
    if (max_failure_percent && (*max_failure_percent < 1 || *max_failure_percent > 100))
        return "the failure limit is 1 to 100% of the targets";
    return std::nullopt;
}

std::string Rolling::describe(const BatchSize& batch) {
    if (batch.kind == BatchSize::Kind::count)
        return fmt::format("rolling, batches of {}", batch.value);
    return fmt::format("rolling, batches of {}%", batch.value);
}

std::vector<Batch> batches(const std::optional<BatchSize>& size, std::size_t n) {
    if (!size) return {Batch{0, n}};
    std::size_t s = 0;
    if (size->kind == BatchSize::Kind::count)
        s = size->value;
    else
        s = (n * std::size_t(size->value) + 99) / 100;
    if (s == 0) s = 1;
    std::vector<Batch> out;
    for (std::size_t start = 0; start < n; start += s)
        out.emplace_back(start, std::min(start + s, n));
    return out;
}

}  // namespace klv::rolling
