// The runbook reader and validation on arbitrary text: every input gets a runbook or one message,
// within the size the callers allow, a fast reader's runbook (whole or by steps) is the full
// reader's, and a runbook that reads validates and writes as JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runbooks/reader.hpp"
#include "runbooks/reader_paths.hpp"
#include "runbooks/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > klv::runbooks::kMaxYamlBytes) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto spec = klv::runbook_runner::parse_spec(text);
    for (const auto& fast :
         {klv::runbook_runner::read_by_steps(text), klv::runbook_runner::read_clean(text)}) {
        if (!fast) continue;
        const auto full = klv::runbook_runner::read_full(text);
        if (!full || !(*full == *fast)) __builtin_trap();
    }
    if (!spec) {
        if (spec.error().message.empty()) __builtin_trap();
        return 0;
    }
    (void)klv::runbooks::spec_issues(*spec);
    if (klv::records::write(*spec).empty()) __builtin_trap();
    const auto validation = klv::runbooks::validate_yaml(text);
    if (validation.steps.size() != spec->steps.size()) __builtin_trap();
    return 0;
}
