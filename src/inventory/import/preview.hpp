#pragma once
// The import preview: the raw bytes of an outside inventory (a connection manager's export, a
// cloud listing, an Ansible inventory, a CSV sheet, `tailscale status --json`) decoded, their
// format recognised by content alone, read into candidate servers, and finished with the checks
// a save would make. It saves nothing and touches neither the store, the keyring, the network
// nor the file system, so several previews may run at once. No reader takes a password.
//
// Module klv_inventory_import (src/inventory/import/): the import preview (`preview.hpp`,
// `commands::servers::inventory_import::preview`, pure: no store, keyring, network or files):
// decoding (byte-order marks, UTF-16, the ZIP refusal, and for MobaXterm and WinSCP files that are
// not UTF-8 the legacy code page whose letters make the most words, `code_page.hpp`), detection by
// content, the fifteen readers (CSV and Termius, Ansible INI and YAML read into one model
// `ansible.hpp`, the cloud inventories, PuTTY and WinSCP, mRemoteNG, RDCMan and Remote Desktop
// Manager, MobaXterm, Royal TS), the candidates and their bastions (`candidate.hpp`) and `finish`
// (the 2000 cap, the save check); the tolerant XML reader of our own (`xml.hpp`) and the
// registry/INI section reader (`sessions.hpp`); the servers exchange file (`klvservers.hpp`: strict
// records, refusing unknown and repeated members at every level, and its export builder).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/console_options.hpp"
#include "models/record.hpp"
#include "models/ssh_options.hpp"

namespace klv::commands::servers::inventory_import {

// The import sources, in the order of their numbers; their wire names are the JSON forms.
enum class InventoryFormat : std::uint8_t {
    csv,
    putty,
    winscp,
    mremoteng,
    rdcman,
    rdm,
    mobaxterm,
    termius,
    royalts,
    ansible,
    aws,
    azure,
    gcp,
    digitalocean,
    tailscale,
    klvservers,
    ssh_config,
};

std::string_view wire_name(InventoryFormat format);
// The format's name as a batch record and the notes ("Imported from {source}.") use it.
std::string_view source(InventoryFormat format);
std::optional<InventoryFormat> format_from_wire(std::string_view wire);

inline constexpr std::size_t k_max_candidates = 2000;
inline constexpr std::size_t k_max_input_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t k_max_folder_bytes = 8192;

// A full connection profile, carried only by entries of the servers exchange file.
struct SharedProfile {
    std::vector<std::string> protocols;
    std::uint16_t port = 22;
    std::optional<std::uint16_t> rdp_port;
    std::optional<std::uint16_t> vnc_port;
    std::optional<models::ConsoleOptions> console_options;
    models::SshOptions ssh_options;

    bool operator==(const SharedProfile&) const = default;
};

// One proposed server. Texts carry their full length: a NUL character is part of the value.
struct ImportCandidate {
    std::string name;
    std::string host;
    std::string protocol = "ssh";  // "ssh", "rdp", "vnc" or "telnet"
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> private_key_path;
    std::vector<std::string> tags;
    std::optional<std::string> group_name;
    std::optional<std::string> environment;
    std::string notes;
    std::optional<std::string> problem;  // why it cannot be imported; none: importable
    std::vector<std::uint32_t> route;    // positions of its bastions in the same preview
    std::optional<SharedProfile> profile;

    bool operator==(const ImportCandidate&) const = default;
};

struct ImportPreview {
    InventoryFormat format = InventoryFormat::csv;
    std::vector<ImportCandidate> candidates;
    // Entries of the file past the cap of k_max_candidates, left out of the preview (the page
    // says how many).
    std::uint64_t left_out = 0;

    bool operator==(const ImportPreview&) const = default;
};

// The whole pipeline: decode, detect, read, finish. The error is a message for the user.
std::expected<ImportPreview, std::string> preview(std::string_view bytes);

struct DecodedFile {
    std::string text;
    std::string_view code_page;  // the legacy code page it was read in; empty for Unicode
};

// The text of the bytes: UTF-8 (with or without its byte-order mark), UTF-16 after its mark, or,
// for a MobaXterm or WinSCP INI file that is not UTF-8, the legacy code page that fits its letters
// best; a ZIP archive is refused.
std::expected<DecodedFile, std::string> decode_file(std::string_view bytes);
std::expected<std::string, std::string> decode(std::string_view bytes);

// The common last step: the cap (what it leaves out counted), the format tag, default notes, the
// save check, and the problems bastions pass on to the entries routed through them.
ImportPreview finish(InventoryFormat format, std::vector<ImportCandidate> candidates);

// The preview as the command returns it: {"format": ..., "candidates": [...]}.
std::string to_json(const ImportPreview& preview);

}  // namespace klv::commands::servers::inventory_import

template <>
struct klv::records::Enum<klv::commands::servers::inventory_import::InventoryFormat> {
    using F = klv::commands::servers::inventory_import::InventoryFormat;
    static constexpr std::string_view name = "InventoryFormat";
    static constexpr std::array values = {
        std::pair{F::csv, std::string_view("csv")},
        std::pair{F::putty, std::string_view("putty")},
        std::pair{F::winscp, std::string_view("winscp")},
        std::pair{F::mremoteng, std::string_view("mremoteng")},
        std::pair{F::rdcman, std::string_view("rdcman")},
        std::pair{F::rdm, std::string_view("rdm")},
        std::pair{F::mobaxterm, std::string_view("mobaxterm")},
        std::pair{F::termius, std::string_view("termius")},
        std::pair{F::royalts, std::string_view("royalts")},
        std::pair{F::ansible, std::string_view("ansible")},
        std::pair{F::aws, std::string_view("aws")},
        std::pair{F::azure, std::string_view("azure")},
        std::pair{F::gcp, std::string_view("gcp")},
        std::pair{F::digitalocean, std::string_view("digitalocean")},
        std::pair{F::tailscale, std::string_view("tailscale")},
        std::pair{F::klvservers, std::string_view("klvservers")},
        std::pair{F::ssh_config, std::string_view("ssh_config")}};
};

template <>
struct klv::records::Schema<klv::commands::servers::inventory_import::SharedProfile> {
    using R = klv::commands::servers::inventory_import::SharedProfile;
    static constexpr std::string_view name = "SharedProfile";
    static constexpr auto fields =
        std::tuple{field("protocols", &R::protocols),
                   field("port", &R::port),
                   field("rdp_port", &R::rdp_port),
                   field("vnc_port", &R::vnc_port),
                   field("console_options", &R::console_options, kOmitDefault),
                   field("ssh_options", &R::ssh_options)};
};

template <>
struct klv::records::Schema<klv::commands::servers::inventory_import::ImportCandidate> {
    using R = klv::commands::servers::inventory_import::ImportCandidate;
    static constexpr std::string_view name = "ImportCandidate";
    static constexpr auto fields = std::tuple{field("name", &R::name),
                                              field("host", &R::host),
                                              field("protocol", &R::protocol),
                                              field("port", &R::port),
                                              field("username", &R::username),
                                              field("private_key_path", &R::private_key_path),
                                              field("tags", &R::tags),
                                              field("group_name", &R::group_name),
                                              field("environment", &R::environment),
                                              field("notes", &R::notes),
                                              field("problem", &R::problem),
                                              field("route", &R::route),
                                              field("profile", &R::profile)};
};

template <>
struct klv::records::Schema<klv::commands::servers::inventory_import::ImportPreview> {
    using R = klv::commands::servers::inventory_import::ImportPreview;
    static constexpr std::string_view name = "ImportPreview";
    static constexpr auto fields =
        std::tuple{field("format", &R::format), field("candidates", &R::candidates),
                   field("left_out", &R::left_out)};
};
