#pragma once
// The format readers behind `preview`. Each turns the decoded text (or the parsed JSON document)
// into candidates in source order for `finish`; a reader fails only where its format cannot be
// read as a whole (an encrypted file, broken XML, a Tailscale client that is not connected).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory/import/preview.hpp"

namespace klv::commands::servers::inventory_import {

using Candidates = std::vector<ImportCandidate>;
using ReadResult = std::expected<Candidates, std::string>;

// The delimiter of a CSV header line (',' then ';' then tab), when a cell names the host column.
std::optional<char> csv_delimiter(std::string_view first_line);
// `format` is csv or termius.
Candidates read_csv(std::string_view text, char delimiter, InventoryFormat format);

Candidates read_ansible(std::string_view text);

// `format` is aws, azure, gcp or digitalocean.
Candidates read_cloud(const nlohmann::json& document, InventoryFormat format);
ReadResult read_tailscale(const nlohmann::json& document);

Candidates read_putty(std::string_view text);
Candidates read_winscp(std::string_view text);
ReadResult read_mremoteng(std::string_view text);
ReadResult read_rdcman(std::string_view text);
ReadResult read_rdm(std::string_view text);
Candidates read_mobaxterm(std::string_view text);
ReadResult read_royalts(std::string_view text);

}  // namespace klv::commands::servers::inventory_import
