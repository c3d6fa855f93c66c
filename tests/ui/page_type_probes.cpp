// Writes, for the page's type-check test, the TypeScript declarations of record shapes that no
// command uses yet, through the same writer as the command types (app/dispatch/command_shapes.hpp).
//
// usage: klv_page_type_probes <output.ts>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "app/dispatch/command_shapes.hpp"

namespace probes {

// An internally tagged union of two records.
struct Ping {
    std::string host;
    std::optional<std::uint32_t> count;
};
struct Wait {
    double seconds = 0;
};
using Step = std::variant<Ping, Wait>;

}  // namespace probes

template <>
struct klv::records::Schema<probes::Ping> {
    static constexpr std::string_view name = "Ping";
    static constexpr auto fields = std::tuple{field("host", &probes::Ping::host, kRequired),
                                              field("count", &probes::Ping::count)};
};
template <>
struct klv::records::Schema<probes::Wait> {
    static constexpr std::string_view name = "Wait";
    static constexpr auto fields = std::tuple{field("seconds", &probes::Wait::seconds, kRequired)};
};
template <>
struct klv::records::Union<probes::Step> {
    static constexpr std::string_view name = "Step";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array names = {std::string_view("ping"), std::string_view("wait")};
};

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: klv_page_type_probes <output.ts>\n", stderr);
        return 2;
    }
    using namespace klv::dispatch::shapes;
    Declarations d;
    type_of<probes::Step>(d, Form::Written);
    type_of<probes::Step>(d, Form::Read);
    std::ofstream out(argv[1], std::ios::binary);
    for (const auto& [name, text] : d.types)
        out << text << "\n";
    return out.good() ? 0 : 1;
}
