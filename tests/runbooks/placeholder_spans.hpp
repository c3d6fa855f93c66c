#pragma once
// The "{{...}}" spans of a runbook-form template, for the tests of the context pass: each span
// from an opening "{{" to just after the next "}}", searched on after it.

#include <string_view>
#include <vector>

#include "terminal/shell_syntax/shell_context.hpp"

namespace klv::test {

inline std::vector<shell_context::Span> runbook_spans(std::string_view templ) {
    std::vector<shell_context::Span> out;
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
