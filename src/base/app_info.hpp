#pragma once
// Names and numbers that identify this build. Everything that needs the application identifier or
// the version reads it from here, so that the data folder, the log and the command line agree.

#include <string_view>

namespace klv::app_info {

// The data-folder name used by the desktop app and the command line.
inline constexpr std::string_view kAppId = "app.kelvantrim.desktop";
// The identifier of earlier releases: only read, to migrate their data. The keyring items also
// carry it as their "service" attribute.
inline constexpr std::string_view kLegacyAppId = "com.kelvantrim.desktop";

inline constexpr std::string_view kVersion = "0.8.0";
#ifdef KLV_BENCH_BUILD
// The benchmark build accepts --automation; its version line says so wherever it is run.
inline constexpr std::string_view kVersionLine =
    "kelvantrim 0.8.0 (benchmark build: accepts --automation, not for everyday use)";
#else
inline constexpr std::string_view kVersionLine = "kelvantrim 0.8.0";
#endif

inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArch = "x86_64";

// Where the fatal start-up text sends a user whose webview runtime is missing.
inline constexpr std::string_view kWebkitHelpLink = "https://webkitgtk.org/";

}  // namespace klv::app_info
