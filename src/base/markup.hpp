#pragma once
// Text for readers that take a subset of markup (notification bodies, dialog texts, Slack
// messages): & < > written as entities, so the text shows as it is.

#include <string>
#include <string_view>

namespace klv::markup {

inline std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace klv::markup
