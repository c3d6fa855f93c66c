#pragma once
// The process's one log opened in a temporary data folder for one test, and what it holds.

#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "app/startup_report/startup_report.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

class ScopedLog {
  public:
    ScopedLog() {
        env_.set("HOME", dir_.path().string())
            .set("XDG_DATA_HOME", (dir_ / "data").string())
            .set("XDG_STATE_HOME", (dir_ / "state").string());
        startup_report::init();
    }
    ~ScopedLog() { startup_report::testing::close_log(); }
    std::string text() const {
        auto path = startup_report::log_path();
        return path ? read_file(*path) : std::string();
    }
    std::size_t count(std::string_view needle) const {
        const auto all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

    // Whole lines matching the pattern (ECMAScript syntax), level and message after the time.
    std::size_t lines_matching(const std::string& pattern) const {
        const std::regex line("^\\S+ " + pattern + "$");
        std::istringstream in(text());
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);)
            if (std::regex_match(l, line)) ++n;
        return n;
    }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace klv::test
