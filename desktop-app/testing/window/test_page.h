#pragma once
// The window tests' own page, served from the source tree under "/test/": the shell module
// asks the lookup it is given, as it asks the executable's asset table in the application.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "context/app_context.h"
#include "shell/shell.h"

namespace vyr_desktop::testing {

// The application's own policy, so the test page runs under what the real page gets.
inline std::string page_policy() {
  return context::generate_app_context(context::AssetTable({}, nullptr)).csp;
}

// The policy a development build's page gets.
inline std::string dev_page_policy() {
  return context::generate_app_context(context::AssetTable({}, nullptr)).dev_csp;
}

// "/test/<name>" for the page's few files; anything else is not found.
inline vyr_shell::AssetLookup test_page_lookup() {
  return [](std::string_view path) -> std::optional<vyr_shell::ShellAsset> {
    for (std::string_view name : {"test.html", "test.js", "bench.html", "bench.js"}) {
      if (path != "/test/" + std::string(name)) continue;
      std::ifstream in(std::filesystem::path(VYR_WINDOW_TEST_PAGE) / name, std::ios::binary);
      if (!in) return std::nullopt;
      std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
      return vyr_shell::ShellAsset{.bytes = std::move(bytes),
                                   .content_type = std::string(context::content_type_for(path)),
                                   .csp = {}};
    }
    return std::nullopt;
  };
}

}  // namespace vyr_desktop::testing
