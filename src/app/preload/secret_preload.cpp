#include "app/preload/secret_preload.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::startup {
namespace {

// A keyring read that found a value (get_secret registers it with the redactor).
bool has_value(std::string_view reference) {
    auto value = vault::platform::get_secret(reference);
    return value && value->has_value();
}

template <class F>
auto guarded(F&& f, decltype(f()) fallback) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

PreloadCounts preload_stored_credentials(const PreloadSources& sources) {
    PreloadCounts counts;
    if (sources.mcp_profiles) counts.mcp_profiles = guarded(sources.mcp_profiles, std::size_t{0});
    for (auto reference : kAlertReferences)
        if (has_value(reference)) ++counts.alert_entries;
    if (sources.vault_config && guarded(sources.vault_config, false)) ++counts.secret_managers;
    if (has_value(kBitwardenSessionReference)) ++counts.secret_managers;
    // The Anthropic API key is masked from the start, not only after its first AI request; it
    // is not one of the counted kinds, so the INFO line stays as it is.
    (void)has_value("ai-suggest::anthropic-key");

    std::int64_t ms = 0;
    if (auto at = startup_report::launched_at())
        ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           startup_report::MonoClock::now() - *at)
                                           .count());
    startup_report::info(fmt::format(
        "preloaded stored credentials for redaction ({} MCP profile(s), {} alert delivery "
        "entr(ies), secret manager credential(s): {}, +{} ms since launch)",
        counts.mcp_profiles, counts.alert_entries, counts.secret_managers, ms));
    return counts;
}

Result<std::thread> spawn_secret_preload(PreloadSources sources) {
    return threads::spawn("secret-preload",
                          [sources = std::move(sources)] { preload_stored_credentials(sources); });
}

}  // namespace klv::startup
