#include "inventory/import/preview.hpp"

#include <array>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "inventory/import/code_page.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"
#include "inventory/import/xml.hpp"
#include "models/server.hpp"
#include "store/rows/servers.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

struct FormatNames {
    std::string_view wire;
    std::string_view source;
};

constexpr std::array<FormatNames, 17> k_formats = {
    FormatNames{"csv", "a CSV inventory"},
    {"putty", "PuTTY"},
    {"winscp", "WinSCP"},
    {"mremoteng", "mRemoteNG"},
    {"rdcman", "Remote Desktop Connection Manager"},
    {"rdm", "Remote Desktop Manager"},
    {"mobaxterm", "MobaXterm"},
    {"termius", "Termius"},
    {"royalts", "Royal TS"},
    {"ansible", "an Ansible inventory"},
    {"aws", "AWS EC2"},
    {"azure", "Azure"},
    {"gcp", "Google Cloud"},
    {"digitalocean", "DigitalOcean"},
    {"tailscale", "Tailscale"},
    {"klvservers", "a Kelvantrim servers file"},
    {"ssh_config", "OpenSSH config"},
};

constexpr std::string_view k_unsupported =
    "the file is not a supported inventory: CSV with a header row, a PuTTY .reg export, "
    "WinSCP.ini or a WinSCP .reg export, an mRemoteNG confCons.xml saved without full file "
    "encryption, an RDCMan .rdg file, a Remote Desktop Manager .rdm export saved without a master "
    "key, MobaXterm.ini or a MobaXterm .mxtsessions export, a Royal TS .rtsz document saved "
    "without encryption, an Ansible inventory in INI or YAML, or the JSON of AWS, Azure, Google "
    "Cloud or DigitalOcean instance listings or of tailscale status";

// A JSON document nested deeper than this is not read as JSON: its tree would cost far more
// memory than its text, and no listing of the supported tools comes near it.
constexpr std::size_t k_max_json_depth = 256;

std::unexpected<std::string> message(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::expected<std::string, std::string> decode_utf16(std::string_view bytes, bool little) {
    std::string out;
    out.reserve(bytes.size() / 2 * 3 / 2);
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) {
        const auto a = static_cast<unsigned char>(bytes[2 * k]);
        const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return static_cast<char32_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 == units) return message("the file is not valid UTF-16 text");
            const char32_t low = unit(k + 1);
            if (low < 0xDC00 || low > 0xDFFF) return message("the file is not valid UTF-16 text");
            utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return message("the file is not valid UTF-16 text");
        } else {
            utf8::append(out, u);
        }
    }
    return out;
}

// Whether the brackets of a JSON text nest at most `limit` deep (strings passed over). This scan
// stays apart from the record layer: it must answer before the pruning parse builds any tree, and
// with the import's own limit, while the record layer's check walks a parsed tree and its reader
// refuses text deeper than its own, smaller limit.
bool nesting_within(std::string_view t, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return true;
}

// While a JSON document is parsed, drops what no reader would look at, so that the tree stays
// small whatever the listing holds: elements of a top-level array after the 2000th machine,
// top-level members other than those of the AWS and Tailscale documents, AWS instances after
// the 2000th and reservations left without one, and Tailscale devices shared from other
// tailnets.
class JsonPruner {
  public:
    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        const bool ends = event == E::value || event == E::object_end || event == E::array_end;
        if (depth == 0 && (event == E::object_start || event == E::array_start)) {
            root_array_ = event == E::array_start;
            return true;
        }
        if (event == E::key) {
            if (depth > 3) return true;  // no rule looks deeper
            const auto d = static_cast<std::size_t>(depth);
            if (keys_.size() <= d) keys_.resize(d + 1);
            keys_[d] = parsed.get<std::string>();
            if (depth == 1)
                return keys_[1] == "Reservations" || keys_[1] == "BackendState" ||
                       keys_[1] == "CurrentTailnet" || keys_[1] == "Peer";
            return true;
        }
        if (!ends) return true;
        if (root_array_) {
            if (depth == 1) return ++machines_ <= k_max_candidates;
            return true;
        }
        if (keys_.size() < 2) return true;
        if (keys_[1] == "Reservations") {
            if (depth == 4 && keys_.size() > 3 && keys_[3] == "Instances")
                return ++machines_ <= k_max_candidates;
            if (depth == 2 && event == E::object_end) {
                auto instances = parsed.find("Instances");
                return instances != parsed.end() && instances->is_array() && !instances->empty();
            }
        } else if (keys_[1] == "Peer" && depth == 2 && event == E::object_end) {
            auto sharee = parsed.find("ShareeNode");
            return !(sharee != parsed.end() && sharee->is_boolean() && sharee->get<bool>());
        }
        return true;
    }

  private:
    bool root_array_ = false;
    std::size_t machines_ = 0;
    std::vector<std::string> keys_;  // the member name last read at each depth
};

struct Detected {
    InventoryFormat format;
    nlohmann::json json;  // the parsed document of the JSON formats
    char delimiter = ',';
    std::shared_ptr<const AnsibleYaml> yaml;  // the parsed document of a YAML inventory
};

// Whether every line that is not blank is a comment and one of them reads as a line of an
// Ansible INI inventory: an inventory whose lines were all commented out, as the sample one that
// Ansible installs.
bool commented_ini_inventory(std::string_view t) {
    bool inventory_line = false;
    for (std::string_view raw : text::lines(t)) {
        const std::string_view line = text::trim(raw);
        if (line.empty()) continue;
        if (!line.starts_with('#') && !line.starts_with(';')) return false;
        const std::size_t start = line.find_first_not_of("#;");
        const std::string_view rest =
            start == std::string_view::npos ? std::string_view() : text::trim(line.substr(start));
        if ((rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') ||
            rest.find("ansible_") != std::string_view::npos)
            inventory_line = true;
    }
    return inventory_line;
}

std::expected<Detected, std::string> detect_json(nlohmann::json document) {
    auto found = [&](InventoryFormat f) -> std::expected<Detected, std::string> {
        return Detected{
            .format = f, .json = std::move(document), .delimiter = ',', .yaml = nullptr};
    };
    if (document.is_array()) {
        if (document.empty()) return message(k_unsupported);
        const nlohmann::json& first = document.front();
        if (first.is_object() && first.contains("networkInterfaces"))
            return found(InventoryFormat::gcp);
        if (first.is_object()) {
            auto networks = first.find("networks");
            if (networks != first.end() && networks->is_object() && networks->contains("v4"))
                return found(InventoryFormat::digitalocean);
            for (const char* key : {"publicIps", "privateIps", "osProfile", "hardwareProfile"})
                if (first.contains(key)) return found(InventoryFormat::azure);
        }
        return message(k_unsupported);
    }
    if (document.is_object()) {
        auto reservations = document.find("Reservations");
        if (reservations != document.end() && reservations->is_array())
            return found(InventoryFormat::aws);
        auto state = document.find("BackendState");
        if (state != document.end() && state->is_string()) return found(InventoryFormat::tailscale);
    }
    return message(k_unsupported);
}

bool some_line_starts_with(std::string_view t, std::string_view prefix) {
    for (std::string_view line : text::lines(t))
        if (ascii::istarts_with(text::trim_start(line), prefix)) return true;
    return false;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    return s;
}

std::expected<Detected, std::string> detect(std::string_view text) {
    const std::string_view t = text::trim_start(text);
    auto found = [](InventoryFormat f,
                    char delimiter = ',') -> std::expected<Detected, std::string> {
        return Detected{.format = f, .json = {}, .delimiter = delimiter, .yaml = nullptr};
    };
    if (t.starts_with("Windows Registry Editor") || t.starts_with("REGEDIT4")) {
        const bool winscp = ascii::to_lower(t).find("\\winscp 2\\sessions\\") != std::string::npos;
        return found(winscp ? InventoryFormat::winscp : InventoryFormat::putty);
    }
    if ((t.starts_with('{') || t.starts_with('[')) && nesting_within(t, k_max_json_depth)) {
        JsonPruner pruner;
        auto document = nlohmann::json::parse(
            t.begin(), t.end(),
            [&pruner](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                return pruner(depth, event, parsed);
            },
            false);
        if (!document.is_discarded()) return detect_json(std::move(document));
    }
    if (t.starts_with('<')) {
        XmlTags tags(t);
        auto first = tags.next();
        if (first && *first && !(*first)->end) {
            const std::string_view name = local_name((*first)->start.name);
            if (name == "RDCMan") return found(InventoryFormat::rdcman);
            if (name == "Connections") return found(InventoryFormat::mremoteng);
            if (name == "RDMExport" || name == "ArrayOfConnection")
                return found(InventoryFormat::rdm);
            if (name == "RTSZDocument") return found(InventoryFormat::royalts);
        }
    }
    if (some_line_starts_with(t, "[bookmarks")) return found(InventoryFormat::mobaxterm);
    if (some_line_starts_with(t, "[sessions\\")) return found(InventoryFormat::winscp);
    std::string_view first_line = t.substr(0, t.find('\n'));
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    if (auto delimiter = csv_delimiter(first_line)) {
        std::size_t start = 0;
        while (start <= first_line.size()) {
            std::size_t end = first_line.find(*delimiter, start);
            if (end == std::string_view::npos) end = first_line.size();
            const std::string_view cell =
                strip_quotes(text::trim(first_line.substr(start, end - start)));
            if (ascii::iequals(cell, "hostname/ip"))
                return found(InventoryFormat::termius, *delimiter);
            start = end + 1;
        }
        return found(InventoryFormat::csv, *delimiter);
    }
    auto yaml = probe_ansible_yaml(t);
    switch (yaml.kind) {
        case AnsibleYamlProbe::Kind::inventory:
            return Detected{.format = InventoryFormat::ansible,
                            .json = {},
                            .delimiter = ',',
                            .yaml = std::move(yaml.document)};
        case AnsibleYamlProbe::Kind::unreadable:
            return message(yaml.problem);
        case AnsibleYamlProbe::Kind::other_yaml:
            // Its keys are no host names: reading its lines as an INI inventory would offer them.
            return message(k_unsupported);
        case AnsibleYamlProbe::Kind::not_yaml:
            break;
    }
    for (std::string_view line : text::lines(t)) {
        const std::string_view l = text::trim(line);
        if ((l.size() >= 2 && l.front() == '[' && l.back() == ']') ||
            l.find("ansible_") != std::string_view::npos)
            return found(InventoryFormat::ansible);
    }
    if (commented_ini_inventory(t)) return found(InventoryFormat::ansible);
    return message(k_unsupported);
}

// The save check of a candidate without a problem; the first message, or none.
std::optional<std::string> save_check(const ImportCandidate& c) {
    models::ServerInput in;
    in.name = c.name;
    in.host = c.host;
    in.private_key_path = c.private_key_path;
    in.tags = c.tags;
    in.group_name = c.group_name;
    in.username = c.username.empty() ? std::string("root") : c.username;
    in.environment = c.environment.value_or("dev");
    in.auth_type = "key";
    if (c.profile) {
        if (auto msg = c.profile->ssh_options.validate()) return msg;
        in.protocols = c.profile->protocols;
        in.port = c.profile->port;
        in.rdp_port = c.profile->rdp_port;
        in.vnc_port = c.profile->vnc_port;
        in.console_options = c.profile->console_options;
        in.ssh_options = c.profile->ssh_options;
    } else {
        in.protocols = {c.protocol};
        in.port = c.protocol == "ssh" ? c.port : std::uint16_t{22};
        if (c.protocol == "rdp") in.rdp_port = c.port;
        if (c.protocol == "vnc") in.vnc_port = c.port;
        if (c.protocol == "telnet") {
            models::ConsoleOptions console;
            console.telnet_port = c.port;
            in.console_options = console;
        }
    }
    auto status = database::validate_server_input(in);
    if (!status) return status.error().message();
    return std::nullopt;
}

void tidy_tags(std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (auto& tag : tags) {
        if (tag.empty()) continue;
        if (!seen.insert(text::lower(tag)).second) continue;
        kept.push_back(std::move(tag));
    }
    tags = std::move(kept);
}

}  // namespace

std::string_view wire_name(InventoryFormat format) {
    return k_formats[static_cast<std::size_t>(format)].wire;
}

std::string_view source(InventoryFormat format) {
    return k_formats[static_cast<std::size_t>(format)].source;
}

std::optional<InventoryFormat> format_from_wire(std::string_view wire) {
    for (std::size_t i = 0; i < k_formats.size(); ++i)
        if (k_formats[i].wire == wire) return static_cast<InventoryFormat>(i);
    return std::nullopt;
}

std::expected<std::string, std::string> decode(std::string_view bytes) {
    auto decoded = decode_file(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->text);
}

std::expected<DecodedFile, std::string> decode_file(std::string_view bytes) {
    if (bytes.empty()) return DecodedFile{};
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        const std::string_view rest = bytes.substr(3);
        if (!utf8::is_valid(rest)) return message("the file is not valid UTF-8 text");
        return DecodedFile{.text = std::string(rest), .code_page = {}};
    }
    auto unicode = [](std::expected<std::string, std::string> text)
        -> std::expected<DecodedFile, std::string> {
        if (!text) return std::unexpected(std::move(text.error()));
        return DecodedFile{.text = std::move(*text), .code_page = {}};
    };
    if (bytes.starts_with("\xFF\xFE")) return unicode(decode_utf16(bytes.substr(2), true));
    if (bytes.starts_with("\xFE\xFF")) return unicode(decode_utf16(bytes.substr(2), false));
    if (bytes.starts_with(std::string_view("PK\x03\x04", 4)))
        return message(
            "the file is a ZIP archive: unpack it (rename a .rtsz document to .zip first) and "
            "choose the file inside");
    if (utf8::is_valid(bytes)) return DecodedFile{.text = std::string(bytes), .code_page = {}};
    // MobaXterm and WinSCP write their INI files in the Windows code page of the computer.
    if (bytes.find("[Bookmarks") != std::string_view::npos ||
        bytes.find("[Sessions\\") != std::string_view::npos) {
        LegacyText legacy = decode_legacy(bytes);
        return DecodedFile{.text = std::move(legacy.text), .code_page = legacy.code_page};
    }
    return message("the file is not UTF-8 or UTF-16 text");
}

ImportPreview finish(InventoryFormat format, std::vector<ImportCandidate> candidates) {
    std::uint64_t left_out = 0;
    if (candidates.size() > k_max_candidates) {
        left_out = candidates.size() - k_max_candidates;
        candidates.resize(k_max_candidates);
    }
    for (auto& c : candidates) {
        if (format != InventoryFormat::klvservers)
            c.tags.insert(c.tags.begin(), std::string(wire_name(format)));
        tidy_tags(c.tags);
        if (c.notes.empty()) c.notes = fmt::format("Imported from {}.", source(format));
        if (!c.problem) c.problem = save_check(c);
    }
    for (auto& c : candidates) {
        if (c.problem) continue;
        for (std::uint32_t at : c.route) {
            if (at >= candidates.size() || &candidates[at] == &c) continue;
            const ImportCandidate& bastion = candidates[at];
            if (bastion.problem) {
                c.problem = fmt::format("its bastion {} cannot be imported: {}", bastion.host,
                                        *bastion.problem);
                break;
            }
        }
    }
    return ImportPreview{
        .format = format, .candidates = std::move(candidates), .left_out = left_out};
}

std::expected<ImportPreview, std::string> preview(std::string_view bytes) {
    auto decoded = decode_file(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const std::string& t = decoded->text;
    auto detected = detect(t);
    if (!detected) return std::unexpected(std::move(detected.error()));
    const InventoryFormat format = detected->format;
    // Readers see the text from its first non-white-space character on.
    const std::string_view body = text::trim_start(t);
    ReadResult read;
    std::uint64_t rows_left_out = 0;
    switch (format) {
        case InventoryFormat::csv:
        case InventoryFormat::termius:
            read = read_csv(body, detected->delimiter, format, &rows_left_out);
            break;
        case InventoryFormat::putty:
            read = read_putty(body);
            break;
        case InventoryFormat::winscp:
            read = read_winscp(body);
            break;
        case InventoryFormat::mremoteng:
            read = read_mremoteng(body);
            break;
        case InventoryFormat::rdcman:
            read = read_rdcman(body);
            break;
        case InventoryFormat::rdm:
            read = read_rdm(body);
            break;
        case InventoryFormat::mobaxterm:
            read = read_mobaxterm(body);
            break;
        case InventoryFormat::royalts:
            read = read_royalts(body);
            break;
        case InventoryFormat::ansible:
            read = detected->yaml ? read_ansible_yaml(*detected->yaml) : read_ansible(body);
            break;
        case InventoryFormat::aws:
        case InventoryFormat::azure:
        case InventoryFormat::gcp:
        case InventoryFormat::digitalocean:
            read = read_cloud(detected->json, format);
            break;
        case InventoryFormat::tailscale:
            read = read_tailscale(detected->json);
            break;
        case InventoryFormat::klvservers:
        case InventoryFormat::ssh_config:
            return message(k_unsupported);
    }
    if (!read) return std::unexpected(std::move(read.error()));
    ImportPreview out = finish(format, std::move(*read));
    out.left_out += rows_left_out;
    // Names read in a guessed code page may still be wrong: each entry says which one it was.
    if (!decoded->code_page.empty())
        for (auto& c : out.candidates)
            c.notes += fmt::format(
                " The file is not UTF-8 text: it was read in the code page {}, the one its "
                "letters fit best.",
                decoded->code_page);
    return out;
}

std::string to_json(const ImportPreview& p) {
    return records::write(p);
}

}  // namespace klv::commands::servers::inventory_import
