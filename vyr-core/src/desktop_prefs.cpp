/*
 * Converts the desktop preferences from JSON and keeps them in one plain file under the data root.
 * Loading falls back to defaults on any failure, while saving returns its error to the caller.
 */
#include "desktop_prefs.h"

#include "data_dir.h"

namespace vyr_core {

Result<DesktopPrefs> desktop_prefs_from_json_str(std::string_view text) {
  return json::from_text<DesktopPrefs>(text);
}

Result<DesktopPrefs> desktop_prefs_from_json_value(const json::Value& value) {
  return json::from_value<DesktopPrefs>(value);
}

DesktopPrefs load_desktop_prefs(const std::filesystem::path& root) {
  auto text = read_data_file(root / kDesktopPrefsFileName);
  // The first test catches a failed read, the second an absent file.
  if (!text || !*text) return DesktopPrefs{};
  return desktop_prefs_from_json_str(**text).value_or(DesktopPrefs{});
}

Result<> save_desktop_prefs(const std::filesystem::path& root, const DesktopPrefs& prefs) {
  return write_json_data_file(root / kDesktopPrefsFileName, prefs, FileSecrecy::kPlain);
}

}  // namespace vyr_core
