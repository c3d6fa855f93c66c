#include "sync/local/key_files.hpp"

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/rows.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_local {

std::optional<std::string> key_file_fingerprint(const std::filesystem::path& path) {
    auto text = sync_keys::read_key_file(path);
    if (!text) return std::nullopt;
    std::string fp = sync_keys::fingerprint(std::string_view(text->data(), text->size()),
                                            sync_keys::read_public_key(path));
    vault_crypto::wipe(text->data(), text->capacity());
    return fp;
}

Result<std::vector<std::string>> referenced_key_paths(sqlite::Connection& c) {
    auto pairs = KLV_TRY(
        rows(c,
             "SELECT private_key_path, NULL FROM servers WHERE private_key_path IS NOT NULL AND "
             "private_key_path != '' UNION SELECT private_key_path, NULL FROM jump_hosts WHERE "
             "private_key_path != '' UNION SELECT private_key_path, NULL FROM identities WHERE "
             "private_key_path IS NOT NULL AND private_key_path != ''"));
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (auto& [path, unused] : pairs)
        out.push_back(std::move(path));
    return out;
}

bool is_org_member_key(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (!utf8::is_valid(name) || name.size() < 4 || !name.starts_with("org-")) return false;
    return uuid::canonical(std::string_view(name).substr(4)).has_value();
}

}  // namespace klv::sync_local
