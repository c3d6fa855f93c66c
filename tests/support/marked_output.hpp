#pragma once
// Script output for reader tests, written as the scripts' markers read without their run's token
// ("@@PS@@", "@@RC@@ 0"): `marked` puts the token of `kTestMarkers` in front of every line that,
// after its leading white space, starts with "@@".

#include <string>
#include <string_view>

#include "models/command_output.hpp"
#include "operations/marker_sections.hpp"

namespace klv::test {

inline const service_inventory::Markers kTestMarkers("5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e");

inline std::string marked(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(at, end - at);
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line.substr(first).starts_with("@@")) {
            out.append(line.substr(0, first));
            out += kTestMarkers.token();
            out.append(line.substr(first));
        } else {
            out.append(line);
        }
        at = end;
    }
    return out;
}

inline models::CommandOutput marked(models::CommandOutput run) {
    run.stdout_text = marked(run.stdout_text);
    return run;
}

}  // namespace klv::test
