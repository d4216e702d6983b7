/*
 * Maps the preferences record to and from JSON through the header's one record description, so
 * text, parsed value and saved file share keys and defaults.
 */
#include "app/desktop_prefs.h"

#include "os/platform.h"

#include "profile/data_dir.h"

namespace vyr_core {

Result<DesktopPrefs> desktop_prefs_from_json_str(std::string_view text) {
  return json::from_text<DesktopPrefs>(text);
}

Result<DesktopPrefs> desktop_prefs_from_json_value(const json::Value& value) {
  return json::from_value<DesktopPrefs>(value);
}

DesktopPrefs load_desktop_prefs(const std::filesystem::path& root) {
  auto text = read_data_file(root / kDesktopPrefsFileName);
  DesktopPrefs prefs;
  // The first test is for a failed read, the second for an absent file; both, like text that does
  // not parse, leave sync off.
  if (text && *text) prefs = desktop_prefs_from_json_str(**text).value_or(DesktopPrefs{});
  // The start-up entry outlives the file and is the only truth about it.
  prefs.launchOnStartup = platform::launch_on_startup_enabled();
  return prefs;
}

Result<> save_desktop_prefs(const std::filesystem::path& root, const DesktopPrefs& prefs) {
  return write_json_data_file(root / kDesktopPrefsFileName, prefs);
}

}  // namespace vyr_core
