#pragma once
// The runbooks that ship with the application. At every start they are kept in the runbooks
// table as built-in rows (builtin = 1): a missing one is inserted, one whose texts were changed
// is set back to the shipped texts, and the version history gains a version whenever a built-in
// runbook's content changed. Rows of the user's own runbooks (builtin = 0) are never touched,
// even when their name equals a built-in name.
//
// Module klv_builtins (src/app/builtins/): the 15 built-in runbook documents and
// `builtin_runbooks::seed` (one transaction, unchanged documents skipped);
// `startup::reconcile_stale_rows`.

#include <span>
#include <string_view>

#include "store/database.hpp"

namespace klv::builtin_runbooks {

struct Document {
    std::string_view name;              // the key among built-in rows
    std::string_view list_description;  // the row's description column
    std::string_view content_yaml;      // the runbook document, stored as is
};

// The fifteen shipped runbooks, in seeding order.
std::span<const Document> documents();

// Seeds every shipped runbook on the open connection, in one transaction (or inside the
// caller's). A runbook that cannot be seeded is logged at WARN ("could not seed built-in runbook
// <name>: <error chain>") and the others are still seeded; nothing is returned.
void seed(database::Connection& connection);

// Seeds one runbook: the work of seed() for one document, with its failure returned.
Status seed_one(database::Connection& connection, const Document& document);

}  // namespace klv::builtin_runbooks
