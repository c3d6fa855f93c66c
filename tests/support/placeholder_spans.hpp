#pragma once
// The "{{...}}" spans of a runbook-form template, for tests of the placeholder context pass: each
// span from an opening "{{" to just after the next "}}", searched on after it.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace klv::test {

inline std::vector<std::pair<std::size_t, std::size_t>> runbook_spans(std::string_view templ) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t from = 0;
    while (true) {
        const auto open = templ.find("{{", from);
        if (open == std::string_view::npos) break;
        const auto close = templ.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        out.emplace_back(open, close + 2);
        from = close + 2;
    }
    return out;
}

}  // namespace klv::test
