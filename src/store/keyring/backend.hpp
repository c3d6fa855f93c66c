#pragma once
// The seam between the keyring operations and the stores behind them. The real backend reaches
// the Secret Service over D-Bus (libsecret) and the kernel key retention service (keyutils);
// other modules' unit tests install the in-memory backend of memory_backend.hpp instead.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace klv::vault::platform {

// A failure of the layer below. The keyring distinguishes the no-entry answer (no item or key
// exists for the reference) from every other failure.
struct LayerError {
    enum class Kind { NoEntry, Other };
    Kind kind = Kind::Other;
    std::string message;

    bool no_entry() const { return kind == Kind::NoEntry; }
    static LayerError none() {
        return {Kind::NoEntry, "no matching entry found in secure storage"};
    }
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
