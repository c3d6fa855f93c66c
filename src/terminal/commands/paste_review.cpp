#include "terminal/commands/paste_review.hpp"

#include <string>

namespace klv::commands::pty {

std::expected<std::vector<paste_risk::PasteRisk>, DomainError> paste_review(std::string_view text) {
    if (text.size() > paste_risk::kMaxReviewBytes)
        return std::unexpected(DomainError::validation("text", paste_risk::kTooLargeMessage));
    return paste_risk::review(text);
}

void register_paste_review(dispatch::CommandTable& table) {
    table.add("terminal_paste_review",
              [](dispatch::Arg<"text", std::string> text) { return paste_review(*text); });
}

}  // namespace klv::commands::pty
