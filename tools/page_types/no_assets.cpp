// The type generator runs before the page is bundled, so it is linked with an empty asset table.
#include "app/shell/asset_table.hpp"

namespace klv::shell::assets {
const PackedAsset kTable[] = {{"", "", nullptr, 0, 0}};
const std::size_t kTableSize = 0;
}  // namespace klv::shell::assets
