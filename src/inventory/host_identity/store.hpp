#pragma once
// The known-hosts store: reading the application's own known_hosts file as this program trusts
// it, appending trusted lines, dropping the lines of a name, and the removed-keys file beside it
// ("known_hosts.removed", one name per line) that records which names the operator removed.
//
// Every read and write opens the file without following a link and checks that it is a regular
// file of the effective user before it uses it; replacements are written to a new file in the
// same folder and renamed over the store. Writers hold known_hosts_mutation_lock() (taken after
// the database lock, never before it).
//
// Reading: a line is blank, a comment ("#" after optional blanks) or "names type key [comment]",
// where `names` may list several names separated by ","; a name matches the looked-up one with
// ASCII case ignored. Markers ("@..."), hashed names ("|1|..."), lines with fewer than three
// fields and keys that do not decode are never trusted.

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "inventory/host_identity/names.hpp"

namespace klv::host_identity {

inline constexpr std::string_view kNotInitializedMessage =
    "the Kelvantrim known_hosts store is not initialized";
inline constexpr std::string_view kLimitMessage =
    "Kelvantrim known_hosts exceeds the 8 MiB safety limit";

// One trusted line of the store.
struct TrustedLine {
    std::string text;  // the line as stored, without its line feed
    std::string type;
    std::string key;  // base64
    bool operator==(const TrustedLine&) const = default;
};

// The lines of `text` (a whole known_hosts file) trusted for `name`.
std::vector<TrustedLine> trusted_in(std::string_view text, std::string_view name);

// The removed-keys file of a store: its path with ".removed" added.
std::filesystem::path removed_path(const std::filesystem::path& known_hosts);

class KnownHostsStore {
  public:
    explicit KnownHostsStore(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path removed_path() const { return host_identity::removed_path(path_); }

    // The whole file (at most 8 MiB).
    Result<std::string> read() const;
    // The lines trusted for one known_hosts name.
    Result<std::vector<TrustedLine>> lines_for(std::string_view name) const;

    // Appends whole lines (one write, then fsync); a line feed first when the file does not end
    // with one; refuses to grow the file above 8 MiB. The caller holds the mutation lock.
    Status append_trusted(std::span<const std::string> lines);
    // Takes `name` off every trusted line whose key is not in `keep` (a line left with no name
    // goes) and returns those lines as they were. The file is replaced only when something
    // changed. The caller holds the mutation lock.
    Result<std::vector<TrustedLine>> drop_name(std::string_view name,
                                               std::span<const TrustedLine> keep = {});

    // Whether `name` is listed in the removed-keys file (a missing file lists nothing).
    Result<bool> is_removed(std::string_view name) const;
    // Every name the removed-keys file lists, read once for a caller that asks about many names
    // (is_removed(n) is removed_names().contains(n)).
    Result<std::unordered_set<std::string>> removed_names() const;
    // Lists `name` once / takes it off. The caller holds the mutation lock.
    Status mark_removed(std::string_view name);
    Status unmark_removed(std::string_view name);

  private:
    std::filesystem::path path_;
};

// The store recorded by init(), or "the Kelvantrim known_hosts store is not initialized".
Result<KnownHostsStore> store();

// Held while the store or its removed-keys file changes.
std::mutex& known_hosts_mutation_lock();

// The store's lines for a route target ("host:port"), looked up under its known_hosts name.
Result<std::vector<std::string>> trusted_lines(std::string_view route_target);

// The store's lines for a target as it is reached (through `hops`, first hop first).
Result<std::vector<std::string>> trusted_host_lines(std::string_view host, std::uint16_t port,
                                                    std::span<const Endpoint> hops);
template <class Hops>
requires requires(const Hops& h) {
    h.begin()->server.host;
}
Result<std::vector<std::string>> trusted_host_lines(std::string_view host, std::uint16_t port,
                                                    const Hops& hops) {
    std::vector<Endpoint> endpoints;
    for (const auto& hop : hops)
        endpoints.push_back({hop.server.host, hop.server.port});
    return trusted_host_lines(host, port, std::span<const Endpoint>(endpoints));
}

// "type key" of every line trusted for the address reached directly. An empty list means no key
// is trusted; an unreadable store is an error.
Result<std::vector<std::string>> shareable_host_keys(std::string_view host, std::uint16_t port);

// The lines of `text` ("name type key", as ssh-keyscan prints them) that may be trusted for
// `name`: exactly three fields, that name, an accepted key type (ed25519, ECDSA, RSA and the
// security-key forms; never DSA), a key that decodes and names the same type. Markers and hashed
// names are dropped.
std::vector<std::string> adoptable_lines(std::string_view text, std::string_view name);

// Appends to the process's store (the caller holds the mutation lock).
Status append_trusted(std::span<const std::string> lines);

// Whether the removed-keys file lists `target`.
Result<bool> is_removed(const std::filesystem::path& removed_file, std::string_view target);

namespace detail {
// Opens a store file with O_NOFOLLOW | O_CLOEXEC and checks that it is a regular file owned by
// the effective user; the descriptor, or -1 when `missing_ok` and the file does not exist.
Result<int> open_checked(const std::filesystem::path& path, int flags);
}  // namespace detail

}  // namespace klv::host_identity
