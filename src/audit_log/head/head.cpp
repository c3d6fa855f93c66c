#include "audit_log/head/head.hpp"

namespace klv::audit_log::chain {

std::optional<std::string> published_head() {
    std::lock_guard lock(HEAD.mutex);
    return HEAD.text;
}

void publish_head(std::string text) {
    std::lock_guard lock(HEAD.mutex);
    HEAD.text = std::move(text);
}

}  // namespace klv::audit_log::chain
