#pragma once
// klv::Error: an internal failure as a value. It is a chain of messages, outermost first; each
// link may carry the domain and numeric code of the failure it came from (errno, an SQLite result
// code), so that callers can look for a particular cause anywhere in the chain.
//
// Module klv_base (src/base/): `klv::Error` and `Result`, what the readers that decode JSON by hand
// share (`json_text::short_escape`, the one-letter escapes, and `literal_overflows`),
// `markup::escape` (& < > as entities, for notification bodies, dialog texts and Slack messages),
// RFC 3339 time, OS randomness and UUIDs (`uuid::canonical`: the one lower-case hyphenated form ids
// are compared and put into paths in), named threads (each with an alternate signal stack;
// `threads::testing::fail_spawns_named` makes one name fail to start), XDG folders, whole-file
// writes in one step (`files::write_file_atomically`), standard Base64 (`base64::encode`/`decode`),
// ASCII case folding (`ascii::lower`, `to_lower`, `iequals`, `istarts_with`), the injectable clocks
// (`clock.hpp`), UTF-8 (`klv::utf8`: validity, lossy text, text with visible controls, white space,
// the incomplete tail of a chunk, Unicode trimming `utf8::trim`), `klv::panic`, build identity
// (`app_info.hpp`), `KLV_TRY` (`try.hpp`), `klv::Staged` (`staged.hpp`), system libraries opened on
// first use (`system_library.hpp`), the lowered priority of background workers
// (`priority::run_below_the_window`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace klv {

class Error {
  public:
    struct Link {
        std::string message;
        std::string domain;  // "" for plain text, "errno", "sqlite", ...
        int code = 0;
    };

    explicit Error(std::string message) { links_.push_back({std::move(message), {}, 0}); }
    Error(std::string message, std::string domain, int code) {
        links_.push_back({std::move(message), std::move(domain), code});
    }

    // An operating-system failure: the message is "context: strerror(code)" split into two links.
    static Error from_errno(std::string context, int code);
    static Error from_error_code(std::string context, std::error_code ec);

    // Wraps this error as the cause of a new outer message.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    const std::string& message() const { return links_.front().message; }
    const std::vector<Link>& chain() const { return links_; }
    // The first link of the given domain, outermost first.
    const Link* find(std::string_view domain) const;

    // "outer: cause: cause".
    std::string display() const;

  private:
    Error() = default;
    std::vector<Link> links_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// The domain of an error that refuses a saved setting as unsafe or invalid (a stored host that
// ssh would read as an option, a broken bastion route): its message says what is wrong and what
// to do, and the page shows it as a validation error rather than an internal failure.
inline constexpr std::string_view kRefusedSettingDomain = "refused_setting";

inline std::unexpected<Error> refuse_setting(std::string message) {
    return std::unexpected(Error(std::move(message), std::string(kRefusedSettingDomain), 0));
}

}  // namespace klv
