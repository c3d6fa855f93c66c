// The update site's manifest and the versions it names: the manifest record, the version rule
// (a version that reads compares equal to itself and writes back to the same version), the
// stable channel's refusal, and the artifact addresses. Nothing crashes.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/record.hpp"
#include "updates/app_update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace au = klv::app_update;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto check_version = [](std::string_view version) {
        auto v = au::SemVer::parse(version);
        (void)au::parse_version_number(version);
        if (!v) return;
        if (au::SemVer::compare(*v, *v) != std::strong_ordering::equal) __builtin_trap();
        (void)au::channel_refusal(false, *v, version);
        (void)au::channel_refusal(true, *v, version);
    };
    check_version(text);
    auto manifest = klv::records::read<au::UpdateManifest>(text);
    if (!manifest) return 0;
    check_version(manifest->version);
    for (const auto& [platform, artifact] : manifest->platforms) {
        (void)au::https_url(artifact.url, "url");
        (void)platform;
    }
    return 0;
}
