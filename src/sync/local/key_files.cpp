#include "sync/local/key_files.hpp"

namespace klv::sync_worker {

std::expected<void, std::string> ensure_server_key_files(SharedDatabase&, const models::Server&) {
    return {};
}

}  // namespace klv::sync_worker
