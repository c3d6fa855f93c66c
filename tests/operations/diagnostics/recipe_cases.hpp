// What the recipe judge and conclusion tests build their cases from.
#pragma once

#include <string>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes::recipe_cases {

// A probe's evidence and its output, as the conclusion reads them.
inline EvidencePair evidence(std::string probe, Verdict verdict, std::string detail,
                             std::string output = "") {
    Evidence e;
    e.probe = std::move(probe);
    e.verdict = verdict;
    e.detail = std::move(detail);
    e.exit_code = 0;
    return {std::move(e), std::move(output)};
}

inline std::vector<std::string> ids(const std::vector<Cause>& causes) {
    std::vector<std::string> out;
    for (const auto& c : causes)
        out.push_back(c.id);
    return out;
}

// A finding with no reason.
inline Finding f(std::string detail, Verdict v) {
    return {std::move(detail), std::nullopt, v};
}

}  // namespace klv::diagnostic_recipes::recipe_cases
