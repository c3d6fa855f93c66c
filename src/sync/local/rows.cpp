#include "sync/local/rows.hpp"

namespace klv::sync_local {

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> rows(
    sqlite::Connection& c, std::string_view query) {
    auto st = c.prepare(query);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return out;
        out.emplace_back(st->column_text(0), st->column_optional_text(1));
    }
}

}  // namespace klv::sync_local
