#pragma once
// The synced SSH key files: sync keeps an ssh_key item only sealed, while OpenSSH needs a
// private file, so each synced key is written under the keys folder as
// <keys>/<item id>/<safe label> (and ".pub"). Servers, jump hosts and identities refer to such a
// key by that path, so the scheme is part of the stored data.
//
// The keys folder is XDG_RUNTIME_DIR/kelvantrim/keys (an absolute runtime folder), else
// <data home>/Kelvantrim/runtime-keys; with neither, the worker's fallback names
// <temporary folder>/kelvantrim-keys, which is never written (anyone can create it first in a
// shared temporary folder) and is cleaned only when it is this user's own folder.
//
// Folders are 0700 directories (not links) owned by the effective user; key files are 0600,
// written to a fresh temporary file and renamed into place. Removal walks with openat and
// unlinkat without following links, and acts only inside a keys folder that is this user's.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_keys {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxPrivateKey = 65536;
inline constexpr std::size_t kMaxPublicLine = 16384;
inline constexpr std::size_t kMaxLabel = 64;
inline constexpr std::string_view kNoPrivateDirectory =
    "no private directory is available for synced SSH keys";

// The value of XDG_RUNTIME_DIR when it is non-empty and absolute.
std::optional<fs::path> runtime_dir(const std::optional<std::string>& value);
// <runtime>/kelvantrim/keys, else <data home>/Kelvantrim/runtime-keys, else none.
std::optional<fs::path> keys_dir_for(const std::optional<std::string>& runtime,
                                     const std::optional<fs::path>& data_home);
// The rule above on this process's environment.
Result<fs::path> runtime_keys_dir();
// The temporary fallback's folder, <temporary folder>/kelvantrim-keys.
fs::path temporary_fallback();

// The file name of a label: 64 characters at most, ASCII letters, digits, "-", "." and "_"
// kept and everything else "_", no leading dots, "key" when nothing is left.
std::string safe_label(std::string_view label);
// <keys>/<item id in canonical form>; "invalid key item id" for anything but a UUID.
Result<fs::path> item_dir(const fs::path& keys, std::string_view item_id);
Result<fs::path> key_path(const fs::path& keys, std::string_view item_id, std::string_view label);
// Whether the path is a synced key file: <keys>/<uuid>/<its own safe label>.
bool is_managed(const fs::path& keys, const fs::path& path);

// A directory (not a link) of the effective user, then set to 0700.
Status restrict_dir(const fs::path& path);
// The bytes written to a managed path through a temporary file and a rename.
Status write_private(const fs::path& keys, const fs::path& path, std::string_view bytes);
// Writes the key (and its public half, or removes a stale one) and answers the private path.
Result<fs::path> write_key_file(const fs::path& keys, std::string_view item_id,
                                std::string_view label, std::string_view private_key,
                                const std::optional<std::string>& public_key);
// The first line of <path>.pub, trimmed, when it is not empty and shorter than 16 KiB.
std::optional<std::string> read_public_key(const fs::path& private_path);
// The text of a private key file: a regular file (links followed) of 1 to 65,536 bytes, UTF-8,
// holding "PRIVATE KEY"; none for anything else, never an error. The opened descriptor is what is
// checked and read (without blocking), so a FIFO or device put in the key's place never holds
// the caller. The text is a secret: the caller wipes it.
std::optional<vault_crypto::SecretString> read_key_file(const fs::path& path);
// The change fingerprint of a key pair: "sha256:" and the lower-case hex of SHA-256 over the
// private key bytes, one 0x00 byte and the public key trimmed of ASCII white space (none counts
// as empty). Not the OpenSSH fingerprint users see: it only tells that a key file changed.
std::string fingerprint(std::string_view private_key, const std::optional<std::string>& public_key);

// Removes the item folder of a managed path; any other path is left alone.
Status remove_key_file(const fs::path& keys, const fs::path& path);
// Removes every UUID-named item folder in the keys folder.
Status remove_all(const fs::path& keys);

// Without a usable runtime folder the key files of the data-folder fallback outlive the
// session; the application removes them at start-up and at exit ("could not remove synced key
// files: ..." on failure). With one it does nothing: the system empties it at log-out.
void purge_persistent_keys();

}  // namespace klv::sync_keys

namespace klv::sync_worker {

// The keys folder of this process: the runtime rule, else the temporary fallback. Never fails.
std::filesystem::path keys_dir();

}  // namespace klv::sync_worker
