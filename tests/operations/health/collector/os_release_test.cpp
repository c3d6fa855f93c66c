#include "operations/health/collector/os_release.hpp"

#include <gtest/gtest.h>

namespace klv::health_collector {
namespace {

TEST(OsRelease, PrettyNameOrLinux) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Alpine\r\nPRETTY_NAME=\"second\"\n", "Alpine"},
        {"NAME=Debian\n  PRETTY_NAME=\"indented\"\n", "Linux"},
        {"", "Linux"},
        {"PRETTY_NAME=\n", ""},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_os_name(text), name);
    }
}

}  // namespace
}  // namespace klv::health_collector
