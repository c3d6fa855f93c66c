#include "store/keyring/keyring.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/app_info.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::vault::platform {
namespace {

std::mutex g_backend_mutex;
std::shared_ptr<KeyringBackend> g_backend;

// The layer's failure as the cause of one of this module's messages.
Error layer_error(std::string outer, const LayerError& cause) {
    const int code = cause.no_entry() ? 1 : cause.unreachable() ? kKeyringUnreachableCode : 0;
    return Error(cause.message, std::string(kErrorDomain), code).context(std::move(outer));
}

}  // namespace

std::shared_ptr<KeyringBackend> backend() {
    std::lock_guard lock(g_backend_mutex);
    if (!g_backend) g_backend = system_backend();
    return g_backend;
}

std::shared_ptr<KeyringBackend> set_backend(std::shared_ptr<KeyringBackend> replacement) {
    std::lock_guard lock(g_backend_mutex);
    auto old = std::move(g_backend);
    g_backend = std::move(replacement);
    return old;
}

ItemSpec item_spec(std::string_view reference) {
    const std::string service(app_info::kLegacyAppId);
    return ItemSpec{
        .service = service,
        .username = std::string(reference),
        .target = std::string(kTarget),
        .application = std::string(kApplicationMarker),
        .label =
            fmt::format("{}@{}:{} ({} {})", reference, service, kTarget, kLayerName, kLayerVersion),
    };
}

Result<std::unique_ptr<KeyringEntry>> entry(std::string_view reference) {
    auto opened = backend()->open(item_spec(reference));
    if (!opened)
        return std::unexpected(layer_error("failed to open keyring entry", opened.error()));
    return std::move(*opened);
}

namespace legacy {

std::string description(std::string_view reference) {
    return fmt::format("{}{}@{}", kDescriptionPrefix, reference, app_info::kLegacyAppId);
}

std::unique_ptr<KeyringEntry> entry(std::string_view reference) {
    return backend()->open_legacy(description(reference));
}

}  // namespace legacy

namespace {

// A reference the Secret Service holds no value for: an earlier release may have left it in the
// kernel keyring.
std::optional<std::string> from_legacy(std::string_view reference, KeyringEntry& item) {
    auto old = legacy::entry(reference);
    if (!old) return std::optional<std::string>();
    auto legacy_value = old->get();
    if (!legacy_value) return std::optional<std::string>();
    // Copy it over; only once the copy is safe is the kernel key dropped. Should the Secret
    // Service refuse the copy, the value is still returned and the kernel key stays for the next
    // attempt.
    if (item.set(*legacy_value)) (void)old->remove();
    redaction::register_vault_secret(reference, *legacy_value);
    return std::optional<std::string>(std::move(*legacy_value));
}

}  // namespace

LayerResult<std::vector<std::optional<std::string>>> KeyringBackend::read_many(
    std::span<const ItemSpec> specs) {
    std::vector<std::optional<std::string>> values;
    values.reserve(specs.size());
    for (const auto& spec : specs) {
        auto item = open(spec);
        if (!item) return std::unexpected(std::move(item.error()));
        auto value = (*item)->get();
        if (!value && !value.error().no_entry()) return std::unexpected(std::move(value.error()));
        values.push_back(value ? std::optional<std::string>(std::move(*value)) : std::nullopt);
    }
    return values;
}

Result<std::optional<std::string>> get_secret(std::string_view reference) {
    auto item = entry(reference);
    if (!item) return std::unexpected(std::move(item.error()));
    auto value = (*item)->get();
    if (value) {
        redaction::register_vault_secret(reference, *value);
        return std::optional<std::string>(std::move(*value));
    }
    if (!value.error().no_entry())
        return std::unexpected(layer_error("failed to read secret from keyring", value.error()));
    return from_legacy(reference, **item);
}

Result<std::vector<std::optional<std::string>>> get_secrets(
    std::span<const std::string> references) {
    std::vector<ItemSpec> specs;
    specs.reserve(references.size());
    for (const auto& reference : references)
        specs.push_back(item_spec(reference));
    auto values = backend()->read_many(specs);
    if (!values)
        return std::unexpected(layer_error("failed to read secrets from keyring", values.error()));
    for (std::size_t i = 0; i < references.size(); ++i) {
        auto& value = (*values)[i];
        if (value) {
            redaction::register_vault_secret(references[i], *value);
            continue;
        }
        auto item = entry(references[i]);
        if (!item) return std::unexpected(std::move(item.error()));
        value = from_legacy(references[i], **item);
    }
    return std::move(*values);
}

Status set_secret(std::string_view reference, std::string_view value) {
    if (value.empty()) return fail("credential must not be empty");
    auto item = entry(reference);
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto written = (*item)->set(value); !written)
        return std::unexpected(layer_error("failed to write secret to keyring", written.error()));
    redaction::register_vault_secret(reference, value);
    return {};
}

Status delete_secret(std::string_view reference) {
    if (auto old = legacy::entry(reference)) (void)old->remove();
    auto item = entry(reference);
    if (!item) return std::unexpected(std::move(item.error()));
    auto current = (*item)->get();
    if (auto removed = (*item)->remove(); !removed && !removed.error().no_entry())
        return std::unexpected(
            layer_error("failed to delete secret from keyring", removed.error()));
    if (current) redaction::forget_vault_secret(reference, *current);
    return {};
}

}  // namespace klv::vault::platform
