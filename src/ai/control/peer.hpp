#pragma once
// Who is on the other end of a loopback connection: the owner of the client's own socket, read
// from the kernel's TCP tables, compared with this process's effective user.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace klv::ai_control::peer {

enum class Refusal { OtherUser, OwnerUnknown };

std::string_view monitor_word(Refusal r);  // "other_user", "owner_unknown"
std::string_view log_name(Refusal r);      // "OtherUser", "OwnerUnknown"

// Connections refused so far, kept for the application's life across endpoint restarts.
struct Refusals {
    std::atomic<std::uint64_t> count{0};
    std::mutex mutex;
    std::optional<Refusal> last;  // under mutex; set before count rises

    // Records one refusal; true when it is the first of the run.
    bool note(Refusal r);
};

struct Address {
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

// "0100007F:B9DD" (native byte order within each 32-bit group), or the 32-digit IPv4-mapped
// IPv6 form; anything else is none.
std::optional<Address> parse_proc_address(std::string_view text);

// The owner check of an accepted connection: `local` is our end, `remote` the client's.
std::optional<Refusal> check_owner(const Address& local, const Address& remote);

// The uid owning the client socket, as the tables list it.
std::optional<std::uint32_t> socket_owner(const Address& local, const Address& remote);

namespace testing {
// Reads "<root>/net/tcp" and "<root>/net/tcp6" in place of /proc's (empty: the real ones).
void set_proc_root(std::filesystem::path root);
// Compares with this uid in place of the effective one (none: the real one).
void set_own_uid(std::optional<std::uint32_t> uid);
}  // namespace testing

}  // namespace klv::ai_control::peer
