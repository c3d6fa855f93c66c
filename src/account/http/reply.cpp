#include "account/http/reply.hpp"

#include "base/utf8.hpp"

namespace klv::http {

Result<Reply> response_text(const std::expected<void, http::Failure>& sent,
                            http::LimitedBody& body) {
    if (body.too_large()) return fail("commercial service response exceeded size limit");
    if (!sent) {
        const auto& f = sent.error();
        if (f.kind == http::FailureKind::Read || f.kind == http::FailureKind::Stopped)
            return std::unexpected(
                Error(f.detail).context("failed to read commercial service response"));
        return std::unexpected(
            Error(f.detail).context("failed to contact Kelvantrim account service"));
    }
    if (!utf8::is_valid(body.body())) return fail("commercial service returned invalid UTF-8");
    return Reply{static_cast<std::uint16_t>(body.reply_head().status), std::move(body.body())};
}

}  // namespace klv::http
