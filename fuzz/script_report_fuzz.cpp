// What a server answers to the access script is outside input: any output, error text and exit
// status give either a report with at least one record and no error, or exactly one catalogue
// code with a message of at most 200 characters. The input is standard output, a NUL byte,
// standard error, a NUL byte, and the exit status in its last four bytes (big-endian).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "team/server_access/report.hpp"
#include "team/server_access/server_access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::int32_t status = 0;
    if (in.size() >= 4) {
        const auto* tail = reinterpret_cast<const std::uint8_t*>(in.data() + in.size() - 4);
        status = static_cast<std::int32_t>((std::uint32_t(tail[0]) << 24) |
                                           (std::uint32_t(tail[1]) << 16) |
                                           (std::uint32_t(tail[2]) << 8) | tail[3]);
        in.remove_suffix(4);
    }
    const auto cut = in.find('\0');
    const std::string_view out = in.substr(0, cut);
    const std::string_view err =
        cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    const klv::models::CommandOutput output{std::string(out), std::string(err), status,
                                            status == 0};
    const auto judged = klv::server_access::classify(output);
    if (const auto* e = std::get_if<klv::server_access::ScriptError>(&judged)) {
        if (!klv::server_access::CATALOG().has_error_code(e->code)) __builtin_trap();
        if (e->message.size() > 200) __builtin_trap();
    } else {
        const auto& report = std::get<klv::server_access::ScriptReport>(judged);
        if (report.records.empty() || report.error || !output.success) __builtin_trap();
        for (const auto& w : report.warnings)
            if (w.empty() || w.size() > 64) __builtin_trap();
    }
    return 0;
}
