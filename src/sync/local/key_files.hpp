#pragma once
// The private key files that synced rows refer to, as the scan and the sync pass see them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::sync_local {

// The change fingerprint of the key file and the public key beside it; none when the path is
// not a readable private key. The key text is wiped before this returns.
std::optional<std::string> key_file_fingerprint(const std::filesystem::path& path);
// Every non-empty private key path of servers (organisation-granted ones too), jump hosts and
// identities, each once, whatever the identity gate says.
Result<std::vector<std::string>> referenced_key_paths(sqlite::Connection& c);
// Whether the file is an organisation member key: its name is "org-" and a UUID in any of its
// written forms (hyphenated, 32 digits, braced, URN).
bool is_org_member_key(const std::filesystem::path& path);

}  // namespace klv::sync_local
