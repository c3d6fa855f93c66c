// What a diagnostic script's probes print, read by the fence reader, trimmed and strict, with and
// without the run's token: what `peek` says a line would finish is what reading it finishes; a
// block of plain lines read at once is what reading them one by one gives; and with a token, every
// probe read was opened by a fence that carries it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dp = klv::diagnostics_probe;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = text.find('\n', at);
        std::string_view line =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    for (const auto fences : {dp::Fences::trimmed, dp::Fences::strict}) {
        for (const std::string_view token : {std::string_view(), std::string_view("Kt0k")}) {
            dp::Parser parser(fences, std::string(token));
            for (const auto line : lines) {
                const auto peeked = parser.peek(line);
                if (parser.line(line) != peeked) __builtin_trap();
            }
            (void)parser.end();
            if (!token.empty())
                for (const auto& probe : dp::parse(text, fences, token))
                    if (text.find(std::string(token) + "@@CHECK " + probe.id) ==
                        std::string_view::npos)
                        __builtin_trap();
        }
        // Plain lines (no fence can be among them) read at once or one at a time.
        if (text.find("@@") == std::string_view::npos &&
            text.find('\r') == std::string_view::npos) {
            dp::Parser one(fences), block(fences);
            const std::string open = "@@CHECK x@@";
            (void)one.line(open);
            (void)block.line(open);
            std::string joined;
            for (const auto line : lines) {
                (void)one.line(line);
                joined.append(line);
                joined.push_back('\n');
            }
            block.plain_lines(joined);
            if (one.end() != block.end()) __builtin_trap();
        }
    }
    return 0;
}
