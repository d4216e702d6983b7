#pragma once
// The device identity: the identifier that names this installation to its peers for
// good, and its display name, in identity.json:
//   {
//     "deviceId": "3f0c...-...",
//     "name": "laptop"
//   }
// Both keys are required (the array form ["<id>", "<name>"] is read too). The file is
// written once, when the identity is made, and only read afterwards.

#include <filesystem>
#include <string>
#include <string_view>

#include "errors.h"
#include "json/record.h"

namespace vyr_core {

struct DesktopIdentity {
  std::string deviceId;  // a v4 UUID when made here; a stored one is taken as it stands
  std::string name;

  friend bool operator==(const DesktopIdentity&, const DesktopIdentity&) = default;
};

constexpr auto json_record(json::Tag<DesktopIdentity>) {
  return json::record<DesktopIdentity>("DesktopIdentity",
                                       json::required("deviceId", &DesktopIdentity::deviceId),
                                       json::required("name", &DesktopIdentity::name));
}

// The stored identity, or a new one (a fresh v4 UUID and `name`) written to `path` at once
// when the file is absent or empty. The stored one is returned as read, `name` unused.
//
// A file that exists but cannot be read is an error ("read identity from <path>: <cause>"):
// it most likely still holds the identifier this device's peers know. A file that holds no
// valid identity is kept beside the file as "identity.json.unreadable-<ms>" (with a
// warning) before a new identity replaces it, and when it cannot be kept the load fails
// rather than lose it.
//
// Errors: reading the file, creating the parent folder (the bare I/O error), keeping the
// old file, or writing the new identity ("write identity to <path>: <cause>").
Result<DesktopIdentity> load_or_create_identity(const std::filesystem::path& path,
                                                std::string_view name);

// The machine's host name, or "Vyr Desktop" when the system cannot tell; an empty host
// name is returned as it is. The default device name of the settings.
std::string default_device_name();

}  // namespace vyr_core
