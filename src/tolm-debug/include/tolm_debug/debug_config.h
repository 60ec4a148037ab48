#pragma once
// The optional debug configuration file debug.toml: searched beside the
// executable, then in the parent of the working directory, then as
// etc/debug.toml under the root. Its `log` node adjusts the log settings, its
// `report` node the panic reports. Loaded once per process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tolm_base/base/result.h"

namespace tolm_debug {

class DebugConfig {
 public:
  static constexpr std::string_view kFileName = "debug.toml";

  // Where the search looks; either of the first two may be unknown.
  struct SearchPlaces {
    tolm_base::HalvoResult<std::filesystem::path> exe;
    tolm_base::HalvoResult<std::filesystem::path> cwd;
    std::filesystem::path root;
  };
  // The places of this process: /proc/self/exe, the working directory, the
  // root directory.
  static SearchPlaces process_places();
  // The first existing candidate, or nothing (both logged).
  static std::optional<std::filesystem::path> search(const SearchPlaces& places);
  // Reads and parses the file; NotFound with an empty message when there is
  // none.
  [[nodiscard]] static tolm_base::HalvoResult<toml::table> load(
      const std::optional<std::filesystem::path>& file);

  // Searches the given places and loads what it finds.
  static DebugConfig from_search(const SearchPlaces& places);
  // Loads the given file (or nothing).
  static DebugConfig from_file(std::optional<std::filesystem::path> file);

  // The process-wide configuration, searched and loaded on first use.
  static const DebugConfig& global();

  const std::optional<std::filesystem::path>& config_file() const { return config_file_; }
  const tolm_base::HalvoResult<toml::table>& outcome() const { return outcome_; }

  // The top-level node of that name, when the file loaded as a non-empty
  // table holding it. Lives as long as this object.
  const toml::node* get_config(std::string_view node) const;
  // The same, on the process-wide configuration.
  static const toml::node* get_global_config(std::string_view node) {
    return global().get_config(node);
  }

 private:
  DebugConfig(std::optional<std::filesystem::path> file, tolm_base::HalvoResult<toml::table> r)
      : config_file_(std::move(file)), outcome_(std::move(r)) {}

  std::optional<std::filesystem::path> config_file_;
  tolm_base::HalvoResult<toml::table> outcome_;
};

// A configuration text fit for a log line: values of keys that name secrets
// (token, secret, password, key, webhook addresses) and every URL's user
// part and query values are replaced with "***".
std::string redact_config_text(std::string_view text);
// True when a configuration key names a secret (token, password, webhook ...).
bool names_secret(std::string_view key);

}  // namespace tolm_debug
