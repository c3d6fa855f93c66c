#pragma once
// The published head of the audit hash chain ("seq:hash" of the last write of this process),
// which every request to the account service reports. Kept low and apart from the chain itself
// so that the HTTP clients below the audit log can read it.
//
// Module klv_audit_head (src/audit_log/head/): the published head of the audit hash chain
// (`audit_log::chain::HEAD`, `published_head`, `publish_head`), which every account and sync
// request reports; `refresh_head` in `audit_log/` keeps writing it.

#include <mutex>
#include <optional>
#include <string>

namespace klv::audit_log::chain {

struct PublishedHead {
    std::mutex mutex;
    std::optional<std::string> text;
};
// Empty until refresh_head publishes a head; each publication replaces the text. Readers copy it
// under the lock and release it at once.
inline PublishedHead HEAD;

// A copy of the published head, or none.
std::optional<std::string> published_head();
// Replaces the published head.
void publish_head(std::string text);

}  // namespace klv::audit_log::chain
