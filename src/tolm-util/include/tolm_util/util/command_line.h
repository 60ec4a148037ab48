#pragma once
// The command-line parse of the project's tools (CLI11): help asked for is
// printed and the tool ends with 0; a usage error prints CLI11's message and
// the tool ends with 2, as command-line tools do (CLI11's own codes run from
// 100 up, which scripts and shells read as some unknown failure).
//
//   if (auto end = tolm_util::util::parse_command_line(app, argc, argv)) return *end;

#include <optional>

#include <CLI/CLI.hpp>

namespace tolm_util::util {

inline constexpr int kUsageErrorExit = 2;

// None when the tool goes on; else the status it ends with.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsageErrorExit;
  }
  return std::nullopt;
}

}  // namespace tolm_util::util
