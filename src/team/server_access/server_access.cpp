#include "team/server_access/server_access.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/panic.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"

namespace klv::server_access {

const std::string_view kCatalogText = R"json({
  "version": 1,
  "capabilities": ["terminal", "files", "tunnels", "runbooks", "commands"],
  "linux_levels": ["root", "sudo", "user"],
  "account_modes": ["created", "existing", "root"],
  "error_codes": [
    "sudo_unavailable", "sudo_not_installed", "sudoers_dropin_unsupported", "sudoers_invalid",
    "user_exists", "user_missing", "useradd_failed", "authorized_keys_unsupported",
    "root_login_disabled", "not_created_by_kelvantrim", "archive_failed", "member_key_missing",
    "member_key_mismatch", "host_key_untrusted", "connection_failed", "timeout",
    "unexpected_output", "vault_reset"
  ],
  "max_grants_per_member": 1000,
  "lease_seconds": 600
})json";

namespace {
bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

bool Catalog::has_capability(std::string_view name) const {
    return contains(capabilities, name);
}
bool Catalog::has_linux_level(std::string_view name) const {
    return contains(linux_levels, name);
}
bool Catalog::has_error_code(std::string_view code) const {
    return contains(error_codes, code);
}

const Catalog& CATALOG() {
    static const Catalog catalog = [] {
        auto parsed = records::read<Catalog>(kCatalogText);
        if (!parsed) panic("embedded server access catalog must be valid JSON");
        return std::move(*parsed);
    }();
    return catalog;
}

const re2::RE2& USERNAME() {
    static const re2::RE2 pattern("^[a-z_][a-z0-9_-]{0,31}$");
    return pattern;
}

const re2::RE2& WARN_CODE() {
    static const re2::RE2 pattern("^[a-z_]{1,64}$");
    return pattern;
}

Status validate_grant_id(std::string_view id) {
    auto canonical = uuid::canonical(id);
    if (!canonical) return fail("invalid grant id");
    if (*canonical != id) return fail("grant ids are lowercase hyphenated UUIDs");
    return {};
}

Status validate_username(std::string_view name) {
    if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), USERNAME()))
        return fail(
            "a Linux username is 1 to 32 characters: lowercase letters, digits, '_' and '-', "
            "starting with a letter or '_'");
    return {};
}

Status check_account(std::string_view username, AccountMode mode, std::optional<LinuxLevel> level) {
    KLV_TRY(validate_username(username));
    bool fits = false;
    if (mode == AccountMode::root)
        fits = username == "root" && (!level || *level == LinuxLevel::root);
    else
        fits = username != "root" &&
               (!level || *level == LinuxLevel::sudo || *level == LinuxLevel::user);
    if (!fits) return fail("the Linux level, account mode and username do not fit together");
    return {};
}

}  // namespace klv::server_access
