#pragma once
// Reads a recording text as other programs do (read_back.py): the real `asciinema cat` on a
// private pseudo-terminal, and python3's json on every line. A refusal of either fails the test.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::session_recording {

namespace fs = std::filesystem;

struct ReadBack {
    std::string cat;  // what asciinema cat printed
    nlohmann::json header;
    std::vector<std::tuple<double, std::string, std::string>> events;
};

// Runs read_back.py on one part; a failure of asciinema or json fails the test.
inline ReadBack read_back(const fs::path& cast) {
    const fs::path cat_out = cast.string() + ".out", events_out = cast.string() + ".json";
    const auto r = test::run_process(
        {KLV_TEST_PYTHON, KLV_READ_BACK, cast.string(), cat_out.string(), events_out.string()},
        {.timeout_seconds = 240});
    EXPECT_EQ(r.exit_code, 0) << cast << ": " << r.err;
    ReadBack out;
    if (r.exit_code != 0) return out;
    out.cat = test::read_file(cat_out);
    const auto doc = nlohmann::json::parse(test::read_file(events_out));
    out.header = doc["header"];
    for (const auto& ev : doc["events"]) {
        const auto text = ev[0].get<std::string>();
        double t = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t);
        EXPECT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
        out.events.emplace_back(t, ev[1].get<std::string>(), ev[2].get<std::string>());
    }
    fs::remove(cat_out);
    fs::remove(events_out);
    return out;
}

}  // namespace klv::session_recording
