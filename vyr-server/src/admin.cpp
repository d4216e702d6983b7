/*
 * Carries out pairing, listing, revoking and purging on the files under config.data_dir. Commands
 * that issue a credential check the Pear key first, load the identity, change the pairing file in
 * a callback given to update_pairing_file, and pass the saved slot to print_pairing_payload. The
 * listings use lenient readers that turn an unusable file into an empty list and write nothing.
 * Failures of the other commands come back as Result values for the caller to handle.
 */
#include "admin.h"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <map>
#include <vector>

#include <locale.h>

#include <fmt/format.h>

#include "hooks.h"
#include "os/files.h"
#include "profile/data_dir.h"
#include "profile/identity.h"
#include "profile/pairing_file_writer.h"
#include "profile/pairing_text.h"
#include "profile/peers.h"
#include "storage/eventlog.h"
#include "storage/tombstones.h"
#include "sync/pear/hub.h"
#include "text/qr.h"
#include "text/terminal_text.h"
#include "text/utf8.h"

namespace vyr_server {
namespace {

namespace stdfs = std::filesystem;
using vyr_core::OutboundPeer;
using vyr_core::Pairing;

constexpr std::string_view kReloadNote =
    "A running vyr-server reloads this pairing change automatically.\n\n";

using vyr_core::sync::pear::is_valid_pear_public_key;

// Lower-cases every character the C library knows a lower case of (whole Unicode under
// its UTF-8 locale); bytes that are not UTF-8 are kept.
std::string unicode_lower(std::string_view text) {
  // Made once and kept for the life of the process. Where the system has no C.UTF-8 locale the
  // text comes back unchanged, so names that differ only in case then count as different.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return std::string(text);
  // mbrtowc and wcrtomb follow the calling thread's locale, so it is switched for this thread
  // alone and must be put back before returning; towlower_l is given its locale directly.
  const locale_t previous = uselocale(utf8);
  std::string out;
  std::mbstate_t in_state{};
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &in_state);
    // Zero means a NUL character, -1 an invalid sequence and -2 one cut off by the end of the
    // text. One byte is copied as it is and the state reset, since it cannot be relied on after an
    // error. The bytes ff 41 thus become ff 61.
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out += text[i++];
      in_state = {};
      continue;
    }
    char buffer[MB_LEN_MAX];
    std::mbstate_t out_state{};
    const std::size_t m =
        std::wcrtomb(buffer, static_cast<wchar_t>(towlower_l(wc, utf8)), &out_state);
    // A lower case that cannot be encoded leaves the original bytes in place.
    if (m == static_cast<std::size_t>(-1)) {
      out.append(text.data() + i, n);
    } else {
      out.append(buffer, m);
    }
    i += n;
  }
  uselocale(previous);
  return out;
}

std::string shown(std::string_view text) { return vyr_core::escape_terminal_controls(text); }

// The slots for a listing or a change that counts an unusable file as empty; nothing is
// written or moved aside.
std::vector<Pairing> slots_or_none(const stdfs::path& path) {
  // A failed read, absent content, empty content and, below, a failed parse all give an empty
  // list, so list_pairings_command prints "No pairings." for each of them.
  auto bytes = vyr_core::read_data_file(path);
  if (!bytes || !*bytes || (*bytes)->empty()) return {};
  auto list = vyr_core::pairing_file_from_json_str(**bytes);
  return list ? std::move(*list) : std::vector<Pairing>{};
}

std::vector<OutboundPeer> peers_or_none(const stdfs::path& path) {
  auto bytes = vyr_core::read_data_file(path);
  if (!bytes || !*bytes || (*bytes)->empty()) return {};
  auto list = vyr_core::peer_file_from_json_str(**bytes);
  return list ? std::move(*list) : std::vector<OutboundPeer>{};
}

template <class T>
std::string or_dash(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("-");
}

// Tabs and line feeds would break the table's columns and rows; the rest is escaped.
std::string last_error_column(const std::optional<std::string>& error) {
  if (!error) return "-";
  // The flattening is done on a copy: "a\tb\nc" becomes "a b c" and stays within one column of one
  // row.
  std::string flat = *error;
  for (char& c : flat) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return vyr_core::escape_terminal_controls(flat, "\r");
}

}  // namespace

// Keeps ASCII letters and digits only, so "Ab-12_CDef99" gives "ab12cdef". Ids that agree in their
// first eight such characters share a tag, so it helps a reader tell devices apart but does not
// identify one.
std::string device_tag(std::string_view phone_id) {
  std::string tag;
  for (char c : phone_id) {
    if (tag.size() == 8) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) tag += c;
    if (c >= 'A' && c <= 'Z') tag += static_cast<char>(c - 'A' + 'a');
  }
  return tag.empty() ? "unknown" : tag;
}

Result<std::optional<std::string>> read_stored_pear_public_key(const Config& config) {
  // Success without a value, which is not an error: the key file is not even read in this mode, so
  // a key left from an earlier run stays out of the payload.
  if (config.sync_transport_mode == SyncTransportMode::localOnly) {
    return std::optional<std::string>();
  }
  auto text = vyr_core::files::read_file(config.data_dir / "pear-public-key.txt");
  if (!text) {
    return vyr_core::fail(
        "Pear public key is not available yet; start vyr-server once with Pear enabled, then "
        "run this command again");
  }
  // key is a view into text, so the return below copies it into a string of its own.
  const std::string_view key = vyr_core::trim_white_space(*text);
  if (!is_valid_pear_public_key(key)) {
    return vyr_core::fail("stored Pear public key is invalid; restart vyr-server to regenerate it");
  }
  return std::optional<std::string>(key);
}

Result<> print_pairing_payload(const Config& config, const std::string& server_device_id,
                               const Pairing& slot, std::string_view verb) {
  const std::string host = server_hooks().primary_lan_host();
  // Read before anything is printed, so a failure here leaves both streams empty of payload text.
  auto key = read_stored_pear_public_key(config);
  if (!key) return std::unexpected(std::move(key.error()));
  const vyr_core::PairingPayload payload{
      .v = 1,
      .deviceId = server_device_id,
      .name = config.device_name,
      .host = host,
      .port = config.port,
      .secret = slot.secretB64,
      .pearPublicKey = std::move(*key),
  };
  // The warning comes before what it warns of, and the text that points "above" after it:
  // on a terminal, where both streams meet, each says where the JSON really is.
  std::fputs(
      "\nWARNING: the JSON and QR below contain a pairing credential. Do not post, log, "
      "screenshot, or leave redirected copies behind.\n",
      stderr);
  std::fflush(stderr);
  fmt::print(stdout, "{}\n", vyr_core::pairing_payload_to_sorted_json_pretty(payload));
  // Redirected stdout is usually buffered; without this flush the JSON could come out after the
  // notes that refer to it.
  std::fflush(stdout);

  std::string err = fmt::format(
      "{} pairing slot {} ('{}') at {}:{}. On the phone: Add device \u2192 paste the JSON "
      "above, or scan:\n\n",
      verb, slot.id, shown(slot.label), host, config.port);
  if (!config.discoverable) {
    err +=
        "NOTE: discoverable=false. This pairing works at the printed address, but the client "
        "cannot find the server automatically if that LAN address changes. Use stable DNS/IP "
        "or enable discoverable.\n\n";
  }
  // A payload too large for a QR code is not a failure: the JSON is already printed, so a note
  // takes the picture's place and the command still succeeds.
  if (auto qr = vyr_core::qr_encode_text(vyr_core::pairing_payload_to_sorted_json(payload))) {
    err += vyr_core::qr_half_block_text(*qr);
    err += '\n';
  } else {
    err += "(could not render QR: the payload does not fit a QR code \u2014 use the JSON above)\n";
  }
  err += kReloadNote;
  std::fputs(err.c_str(), stderr);
  std::fflush(stderr);
  return {};
}

Result<> create_pairing_command(const Config& config, std::optional<std::string> name) {
  // Checked before anything is created. Otherwise a missing key would show up only when printing,
  // after a slot whose credential nobody saw had been saved.
  if (auto key = read_stored_pear_public_key(config); !key) return std::unexpected(key.error());
  const auto paths = vyr_core::data_dir_paths_new(config.data_dir);
  // The folder must exist before the identity and pairing files can be stored in it.
  if (auto r = vyr_core::create_data_dir(paths.root); !r) return r;
  auto identity = vyr_core::load_or_create_identity(paths.identity, config.device_name);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Made outside the callback because the same slot, with its secret, is printed after the save.
  const Pairing slot = vyr_core::new_pairing_slot(name.value_or("Phone"));
  auto saved = vyr_core::update_pairing_file(paths.pairings, /*strict=*/true,
                                             [&slot](std::vector<Pairing>& list) -> Result<bool> {
                                               list.push_back(slot);
                                               return true;
                                             });
  // Nothing is printed unless the save succeeded, so the operator is not handed a credential that
  // was never stored.
  if (!saved) return saved;
  return print_pairing_payload(config, identity->deviceId, slot, "Registered");
}

void list_pairings_command(const Config& config) {
  const auto slots = slots_or_none(vyr_core::data_dir_paths_new(config.data_dir).pairings);
  if (slots.empty()) {
    std::fputs("No pairings.\n", stdout);
    std::fflush(stdout);
    return;
  }
  // First pass: counts claimed names after trimming and lower-casing, so "Pixel" and "pixel "
  // count as 2 under one key. The second pass needs complete counts to decide which rows get a
  // tag.
  std::map<std::string, std::size_t> name_counts;
  for (const Pairing& p : slots) {
    if (!p.phoneName) continue;
    std::string key = unicode_lower(vyr_core::trim_white_space(*p.phoneName));
    // Blank names are left out, so the lookup below finds nothing for them and they get no tag.
    if (!key.empty()) ++name_counts[key];
  }
  std::string out;
  for (const Pairing& p : slots) {
    std::string claim;
    // The listing goes by phoneName, whereas replace_pairing_command decides by phoneId whether a
    // slot is taken.
    if (!p.phoneName) {
      claim = "unclaimed";
    } else {
      claim = shown(*p.phoneName);
      const std::string key = unicode_lower(vyr_core::trim_white_space(*p.phoneName));
      const auto shared = name_counts.find(key);
      // Only a shared name needs telling apart. With two slots named "Pixel", the one whose
      // phoneId is "A1-b2c3d4e5" is shown as "Pixel [device a1b2c3d4]"; a slot without an id keeps
      // the plain name.
      if (p.phoneId && shared != name_counts.end() && shared->second >= 2) {
        claim = fmt::format("{} [device {}]", claim, device_tag(*p.phoneId));
      }
    }
    out += fmt::format("{}\t{}\t{}\n", p.id, shown(p.label), claim);
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void print_outbound_peers(const Config& config) {
  const auto peers = peers_or_none(vyr_core::data_dir_paths_new(config.data_dir).peers);
  if (peers.empty()) {
    std::fputs("No outbound peers.\n", stdout);
    std::fflush(stdout);
    return;
  }
  // These eight headings must stay in step with the eight tab-separated fields formatted in the
  // loop.
  std::string out =
      "ID\tLABEL\tENDPOINT\tLAST_DISCOVERY_MS\tLAST_AUTH_MS\tAUTH_ENDPOINT\tNEXT_RETRY_MS\t"
      "LAST_ERROR\n";
  for (const OutboundPeer& p : peers) {
    // Needs both host and port; if either is absent the column shows a dash rather than half an
    // address.
    const std::string auth_endpoint =
        p.lastAuthenticatedHost && p.lastAuthenticatedPort
            ? fmt::format("{}:{}", *p.lastAuthenticatedHost, *p.lastAuthenticatedPort)
            : std::string("-");
    out += fmt::format("{}\t{}\t{}:{}\t{}\t{}\t{}\t{}\t{}\n", p.id, shown(p.label), p.host, p.port,
                       or_dash(p.lastDiscoveredAt), or_dash(p.lastAuthenticatedAt), auth_endpoint,
                       or_dash(p.nextRetryAt), last_error_column(p.lastError));
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

Result<> replace_pairing_command(const Config& config, const std::string& id) {
  // As in create_pairing_command, a missing key must stop the command before the file changes: the
  // old secret would be gone and the new one never shown.
  if (auto key = read_stored_pear_public_key(config); !key) return std::unexpected(key.error());
  const auto paths = vyr_core::data_dir_paths_new(config.data_dir);
  auto identity = vyr_core::load_or_create_identity(paths.identity, config.device_name);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Filled inside the callback, because the new secret is needed for printing after the list
  // itself is out of reach.
  Pairing replaced;
  auto saved = vyr_core::update_pairing_file(
      paths.pairings, /*strict=*/false, [&](std::vector<Pairing>& list) -> Result<bool> {
        for (Pairing& p : list) {
          if (p.id != id) continue;
          // A phoneId marks a slot a device has claimed. The refusal comes before the secret is
          // touched, so that slot keeps its credential.
          if (p.phoneId) {
            return vyr_core::fail(
                "paired devices cannot have their credentials replaced; revoke and pair the "
                "device again");
          }
          vyr_core::reissue_pairing_secret(p);
          // Copied after the reissue, so that the printed payload carries the new secret. Only the
          // first slot with the id is changed, unlike in revoke_pairing_command.
          replaced = p;
          return true;
        }
        return vyr_core::fail("pairing ID not found: {}", id);
      });
  if (!saved) return saved;
  std::fputs("Replaced unused invitation credential.\n", stderr);
  return print_pairing_payload(config, identity->deviceId, replaced, "Replaced");
}

// Prints no payload and so does not need the Pear key: a pairing can be revoked even when no valid
// key is stored.
Result<> revoke_pairing_command(const Config& config, const std::string& id) {
  const auto paths = vyr_core::data_dir_paths_new(config.data_dir);
  std::string shown_name;
  auto saved = vyr_core::update_pairing_file(
      paths.pairings, /*strict=*/false, [&](std::vector<Pairing>& list) -> Result<bool> {
        auto first =
            std::find_if(list.begin(), list.end(), [&id](const Pairing& p) { return p.id == id; });
        if (first == list.end()) return vyr_core::fail("pairing ID not found: {}", id);
        // Must be read before the erase below, which invalidates first. The device's own name is
        // preferred, and the label serves a slot without one. If several slots share the id, only
        // the first is named although all are removed.
        shown_name = shown(first->phoneName.value_or(first->label));
        std::erase_if(list, [&id](const Pairing& p) { return p.id == id; });
        return true;
      });
  if (!saved) return saved;
  const std::string err =
      fmt::format("Revoked and removed '{}' ({}). Chat data remains unchanged.\n{}", shown_name, id,
                  kReloadNote);
  std::fputs(err.c_str(), stderr);
  std::fflush(stderr);
  return {};
}

Result<> purge_tombstones_command(const Config& config, bool confirmed) {
  // Refuses before the store is opened, so an unconfirmed call touches no data.
  if (!confirmed) {
    return vyr_core::fail(
        "refusing: pass --yes-i-understand only after every stale device and backup is gone; "
        "old history may resurrect deleted chats or messages");
  }
  auto store =
      vyr_core::storage::event_store_open(vyr_core::data_dir_paths_new(config.data_dir).events);
  if (!store) return std::unexpected(std::move(store.error()));
  // An error from opening or purging returns without output, so a count on stdout means the purge
  // call succeeded.
  auto forgot = vyr_core::storage::purge_tombstone_graveyards(**store);
  if (!forgot) return std::unexpected(std::move(forgot.error()));
  fmt::print(stdout,
             "Forgot {} deletion record(s). Stale history may now restore those chats or "
             "messages.\n",
             *forgot);
  std::fflush(stdout);
  return {};
}

}  // namespace vyr_server
