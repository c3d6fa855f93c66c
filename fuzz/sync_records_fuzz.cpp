// What the sync service answers and what other devices sealed: the wire records of the personal
// vault's routes, and item plaintexts once opened. Each reads or refuses; a wire record that
// reads writes back to text that reads to the same record, and an item that reads writes a
// plaintext that reads to an item writing the same bytes again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/record.hpp"
#include "sync/client/wire.hpp"
#include "sync/items/item_plaintext.hpp"

namespace {

namespace sc = klv::sync_client;

template <class T>
void round_trip(std::string_view text) {
    auto value = klv::records::read<T>(text);
    if (!value) return;
    const std::string written = klv::records::write(*value);
    auto again = klv::records::read<T>(written);
    if (!again || !(*again == *value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<sc::ChangesWire>(text);
    round_trip<sc::VaultsEnvelope>(text);
    round_trip<sc::AccountKeyEnvelope>(text);
    round_trip<sc::BatchEnvelope>(text);
    round_trip<sc::VaultCreated>(text);
    round_trip<sc::ResetEnvelope>(text);

    auto item = klv::sync_items::ItemPlaintext::from_json(text);
    if (!item) {
        if (item.error().message().empty()) __builtin_trap();
        return 0;
    }
    // The writer stamps the version it is given; the kinds take 1, runbooks 2 as well.
    for (const std::uint8_t v : {1, 2}) {
        klv::vault_crypto::SecretString first, second;
        klv::sync_items::write_plaintext(*item, v, first);
        auto again =
            klv::sync_items::ItemPlaintext::from_json(std::string_view(first.data(), first.size()));
        if (!again) continue;
        klv::sync_items::write_plaintext(*again, v, second);
        if (std::string_view(first.data(), first.size()) !=
            std::string_view(second.data(), second.size()))
            __builtin_trap();
    }
    return 0;
}
