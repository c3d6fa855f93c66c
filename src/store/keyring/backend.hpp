#pragma once
// The seam between the keyring operations and the stores behind them. The real backend reaches
// the Secret Service over D-Bus (libsecret) and the kernel key retention service (keyutils);
// other modules' unit tests install the in-memory backend of memory_backend.hpp instead.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klv::vault::platform {

// A failure of the layer below. The keyring distinguishes the no-entry answer (no item or key
// exists for the reference) and a Secret Service that cannot be reached at all (no session bus,
// nothing on the bus that provides it, no answer) from every other failure.
struct LayerError {
    enum class Kind { NoEntry, Unreachable, Other };
    Kind kind = Kind::Other;
    std::string message;

    bool no_entry() const { return kind == Kind::NoEntry; }
    bool unreachable() const { return kind == Kind::Unreachable; }
    static LayerError none() {
        return {Kind::NoEntry, "no matching entry found in secure storage"};
    }
    // `why` says what is missing, in words a user can act on.
    static LayerError cannot_reach(std::string why) { return {Kind::Unreachable, std::move(why)}; }
    static LayerError other(std::string message) { return {Kind::Other, std::move(message)}; }
};

template <class T>
using LayerResult = std::expected<T, LayerError>;

// What identifies one Secret Service item: looked up by service, username and target; the
// application marker and the label are written when the item is created.
struct ItemSpec {
    std::string service;
    std::string username;
    std::string target;
    std::string application;
    std::string label;
};

// One open entry: a Secret Service item or a legacy kernel key. Each call reaches the store.
class KeyringEntry {
  public:
    virtual ~KeyringEntry() = default;
    virtual LayerResult<std::string> get() = 0;
    virtual LayerResult<void> set(std::string_view value) = 0;
    virtual LayerResult<void> remove() = 0;
};

class KeyringBackend {
  public:
    virtual ~KeyringBackend() = default;
    // Opens the Secret Service entry of an item; contacts nothing yet.
    virtual LayerResult<std::unique_ptr<KeyringEntry>> open(const ItemSpec& spec) = 0;
    // The values of many items at once, by position (nothing where no item exists), as each
    // entry's get() gives them. This one reads entry by entry; the system backend asks for all
    // the secrets in one request.
    virtual LayerResult<std::vector<std::optional<std::string>>> read_many(
        std::span<const ItemSpec> specs);
    // Opens the legacy kernel-keyring entry of a key description, or nothing when the process
    // has no session keyring.
    virtual std::unique_ptr<KeyringEntry> open_legacy(std::string_view description) = 0;
};

// The backend of the running system: libsecret for the Secret Service, keyutils for the kernel.
std::shared_ptr<KeyringBackend> system_backend();

// The backend the operations use: the system backend unless another was installed.
std::shared_ptr<KeyringBackend> backend();
// Installs a backend for the whole process (nullptr restores the system backend) and returns
// the one it replaces.
std::shared_ptr<KeyringBackend> set_backend(std::shared_ptr<KeyringBackend> replacement);

}  // namespace klv::vault::platform
