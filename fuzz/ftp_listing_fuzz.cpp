// The FTP listing readers on arbitrary text: they always end, and every entry they give has a
// name a folder can hold (not "", ".", "..", nothing with "/") and a permissions text; an MLSD
// folder has size 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/access/ftp_listing.hpp"

namespace {

void check(const std::vector<klv::models::RemoteFile>& entries) {
    for (const auto& e : entries) {
        if (!klv::ftp_manager::listable_name(e.name)) std::abort();
        if (e.permissions.empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto mlsd = klv::ftp_manager::parse_mlsd(text);
    check(mlsd);
    for (const auto& e : mlsd)
        if (e.is_dir && e.size != 0) std::abort();
    check(klv::ftp_manager::parse_list(text, 1706702400));
    return 0;
}
