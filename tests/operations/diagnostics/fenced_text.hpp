#pragma once
// The diagnostics probes' fences as a run writes them: `kFenceToken` is the run's token, and
// `with_token(text)` writes it before every "@@CHECK " and "@@DONE " fence of `text`.
#include <string>
#include <string_view>

namespace klv::test {

inline const std::string kFenceToken = "5f3c0d9e8b7a69584736251403f2e1d0";

inline std::string with_token(std::string text) {
    for (const std::string_view fence : {"@@CHECK ", "@@DONE "})
        for (auto at = text.find(fence); at != std::string::npos;
             at = text.find(fence, at + kFenceToken.size() + fence.size()))
            text.insert(at, kFenceToken);
    return text;
}

}  // namespace klv::test
