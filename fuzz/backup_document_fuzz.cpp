// A workspace backup's document once opened (a backup file can come from anywhere): it reads or
// gives the one "incorrect or corrupted" text; a document that reads is checked by the restore's
// rules and writes back to a document that reads to the same value and the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inventory/backup/document.hpp"
#include "inventory/backup/file_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wb = klv::workspace_backup;
    auto document = wb::read_document(klv::vault_crypto::ByteView(data, size));
    if (!document) {
        if (document.error().message() != wb::kCorrupted) __builtin_trap();
        return 0;
    }
    (void)wb::validate_backup(*document);
    const auto written = wb::write_document(*document);
    const std::string_view text(written.data(), written.size());
    auto again = wb::read_document(klv::vault_crypto::ByteView(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!again || !(*again == *document)) __builtin_trap();
    const auto rewritten = wb::write_document(*again);
    if (std::string_view(rewritten.data(), rewritten.size()) != text) __builtin_trap();
    return 0;
}
