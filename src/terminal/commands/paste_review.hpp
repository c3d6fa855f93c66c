#pragma once
// `terminal_paste_review`: the risks the page shows before text is pasted into a terminal, as
// `PasteRisk` objects ({"kind", "start", "end"}, UTF-16 offsets, the end exclusive).

#include <string_view>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "terminal/shell_syntax/paste_risk.hpp"

namespace klv::commands::pty {

// The findings of `text`, or validation on "text" for a paste over 1 MiB (exactly 1 MiB is
// still reviewed).
std::expected<std::vector<paste_risk::PasteRisk>, DomainError> paste_review(std::string_view text);

void register_paste_review(dispatch::CommandTable& table);

}  // namespace klv::commands::pty

template <>
struct klv::records::Enum<klv::paste_risk::PasteRiskKind> {
    using K = klv::paste_risk::PasteRiskKind;
    static constexpr std::string_view name = "PasteRiskKind";
    static constexpr std::array values = {
        std::pair{K::PipeToShell, std::string_view("pipeToShell")},
        std::pair{K::DecodedScript, std::string_view("decodedScript")},
        std::pair{K::RecursiveDelete, std::string_view("recursiveDelete")},
        std::pair{K::DiskWrite, std::string_view("diskWrite")},
        std::pair{K::RecursivePermissions, std::string_view("recursivePermissions")},
        std::pair{K::ForkBomb, std::string_view("forkBomb")},
        std::pair{K::HiddenCharacter, std::string_view("hiddenCharacter")},
        std::pair{K::LookalikeHost, std::string_view("lookalikeHost")}};
};

template <>
struct klv::records::Schema<klv::paste_risk::PasteRisk> {
    using R = klv::paste_risk::PasteRisk;
    static constexpr std::string_view name = "PasteRisk";
    static constexpr auto fields =
        std::tuple{field("kind", &R::kind), field("start", &R::start), field("end", &R::end)};
};
