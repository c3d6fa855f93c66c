#pragma once
// The one check of a transfer request's local side before it reaches the queue: the "~" form
// expanded, the path held to the protected and sensitive locations, a folder upload allowed only
// when recursive, and a download into an existing folder given the remote file's name. Nothing on
// disk is created or changed.

#include <expected>

#include "store/domain_error/domain_error.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::files {

// The request with its local path replaced by the checked absolute path (an upload of something
// that is not a folder also loses its recursive flag), or a validation error on "source" or
// "destination".
std::expected<TransferRequest, DomainError> checked_transfer_request(TransferRequest request);

}  // namespace klv::commands::files
