/*
 * Checks which log settings come out of level texts, toml tables and the environment. Parsed
 * tables go through the load functions and the resulting fields are compared. ScopedPrintCapture
 * holds what print_line wrote, while the facade's ScopedCapture holds the error records. The test
 * that sets the level variables goes through run_in_child; the other tests that call load expect
 * both variables to be unset, since load reads them on every call.
 */
#include "tolm_debug/log/log_config.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "tolm_debug/log/log_print.h"

namespace tolm_debug::log {
namespace {

// Repeats the target that log_config.cpp keeps local to itself; the two must stay equal for the
// captured error records to match.
constexpr std::string_view kTarget = "tolm_debug::log::log_config";

// Each known text is parsed and printed back, so both directions are held to one table. An unknown
// text is still a successful result, holding Off.
TEST(LogLevelTest, TextsRoundTripAndAnythingElseIsOff) {
  const std::pair<const char*, LogLevel> known[] = {
      {"off", LogLevel::Off},   {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"info", LogLevel::Info}, {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace}};
  ScopedPrintCapture out;
  for (const auto& [text, level] : known) {
    auto r = log_level_from_str(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, level);
    EXPECT_EQ(log_level_text(level), text);
  }
  EXPECT_TRUE(out.lines().empty());
  // Wrong case, a near miss, an empty text and a leading blank: matching is exact, without
  // trimming or case folding.
  for (const char* bad : {"DEBUG", "warning", "", " info"}) {
    auto r = log_level_from_str(bad);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, LogLevel::Off);
    EXPECT_TRUE(out.contains(std::string("invalid log level: ") + bad));
  }
}

TEST(LogModuleConfigTest, DefaultsAndNewWith) {
  LogModuleConfig c("net");
  EXPECT_EQ(c.level, LogLevel::Info);
  EXPECT_EQ(c.console, LogLevel::Info);
  EXPECT_EQ(c.file_name, "net");
  EXPECT_EQ(c.file_max_size, 10485760u);
  EXPECT_EQ(c.file_max_count, 10u);
  EXPECT_TRUE(c.file);

  // With no console text the console stays at Info although level becomes Debug; nothing is copied
  // across as it is in load.
  auto y = LogModuleConfig::new_with("tolm_yro", "yro", "debug", std::nullopt);
  EXPECT_EQ(y.name, "tolm_yro");
  EXPECT_EQ(y.file_name, "yro");
  EXPECT_EQ(y.level, LogLevel::Debug);
  EXPECT_EQ(y.console, LogLevel::Info);
}

// One row of the table test: the toml body given to load and the full state expected afterwards,
// so a key that changes a field it should not touch shows up.
struct ModuleCase {
  const char* name;
  const char* table;  // body of [m]
  LogLevel level;
  LogLevel console;
  bool file;
  std::optional<std::string> file_name;
  uint64_t size;
  uint32_t count;
  const char* printed;  // a line that must be printed, or ""
};

// The starting levels differ from each other and from the default Info, so a kept, a copied and a
// reset level can be told apart. The count 4294967296 is one above the largest uint32_t and the
// size -1 does not fit a uint64_t, so both rows keep the defaults.
TEST(LogModuleConfigTest, LoadTable) {
  // Every case starts from a module "m" at level Warn, console Error.
  const ModuleCase cases[] = {
      {"level alone sets both", "level = \"debug\"", LogLevel::Debug, LogLevel::Debug, true, "m",
       10485760, 10, ""},
      {"console alone", "console = \"warn\"", LogLevel::Warn, LogLevel::Warn, true, "m", 10485760,
       10, ""},
      {"both", "level = \"trace\"\nconsole = \"off\"", LogLevel::Trace, LogLevel::Off, true, "m",
       10485760, 10, ""},
      {"capitals read as off", "level = \"DEBUG\"", LogLevel::Off, LogLevel::Off, true, "m",
       10485760, 10, "invalid log level: DEBUG"},
      {"level not a string leaves it", "level = 3", LogLevel::Warn, LogLevel::Error, true, "m",
       10485760, 10, ""},
      {"file off", "file = \"off\"", LogLevel::Warn, LogLevel::Error, false, std::nullopt,
       10485760, 10, ""},
      {"file named", "file = \"net\"", LogLevel::Warn, LogLevel::Error, true, "net", 10485760, 10,
       ""},
      {"file not a string", "file = false", LogLevel::Warn, LogLevel::Error, true, "m", 10485760,
       10, ""},
      {"negative size kept", "file_max_size = -1", LogLevel::Warn, LogLevel::Error, true, "m",
       10485760, 10,
       "decode log.toml file_max_size field error! err: (InvalidFormat, parse toml integer to int "
       "error: value=-1, out of range integral type conversion attempted, None)"},
      {"count as string", "file_max_count = \"20\"", LogLevel::Warn, LogLevel::Error, true, "m",
       10485760, 20, ""},
      {"size as integer", "file_max_size = 4096", LogLevel::Warn, LogLevel::Error, true, "m", 4096,
       10, ""},
      {"count too large kept", "file_max_count = 4294967296", LogLevel::Warn, LogLevel::Error,
       true, "m", 10485760, 10, "decode log.toml file_max_count field error! "},
      {"unknown key", "size = 1", LogLevel::Warn, LogLevel::Error, true, "m", 10485760, 10,
       "unknown module config field: size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toml::table t = toml::parse(c.table);
    LogModuleConfig m("m");
    m.level = LogLevel::Warn;
    m.console = LogLevel::Error;
    ScopedPrintCapture out;
    m.load(t);
    EXPECT_EQ(m.level, c.level);
    EXPECT_EQ(m.console, c.console);
    EXPECT_EQ(m.file, c.file);
    EXPECT_EQ(m.file_name, c.file_name);
    EXPECT_EQ(m.file_max_size, c.size);
    EXPECT_EQ(m.file_max_count, c.count);
    // Rows without an expected line do not check that the output was empty.
    if (*c.printed) {
      EXPECT_TRUE(out.contains(c.printed)) << (out.lines().empty() ? "" : out.lines()[0]);
    }
  }
}

TEST(LogConfigTest, LoadAppliesGlobalAndModulesAndSkipsNonTables) {
  // foo has to stand before the first header, or toml would count it as a key of that table.
  toml::table t = toml::parse(
      "foo = 1\n"
      "[global]\nlevel = \"debug\"\n"
      "[net]\nfile = \"off\"\nlevel = \"warn\"\n");
  LogConfig c("/logs");
  tolm_base::log::ScopedCapture cap;
  ASSERT_TRUE(c.load(t).ok());
  EXPECT_EQ(c.global.level, LogLevel::Debug);
  EXPECT_EQ(c.global.console, LogLevel::Debug);
  // foo was skipped and global has its own member, so net alone is in the map.
  ASSERT_EQ(c.modules.size(), 1u);
  const auto& net = c.modules.at("net");
  EXPECT_EQ(net.level, LogLevel::Warn);
  EXPECT_FALSE(net.file);
  EXPECT_FALSE(net.file_name.has_value());
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "invalid config node format: 1"));
}

// A list under log is refused as a whole: the caller gets InvalidFormat and the message is logged
// as well.
TEST(LogConfigTest, NodeThatIsNotATableFails) {
  toml::table t = toml::parse("log = [1, \"a\"]");
  LogConfig c("/logs");
  tolm_base::log::ScopedCapture cap;
  auto r = c.load(*t.get("log"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "invalid log config format! content=[ 1, \"a\" ]");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "invalid log config format! content="));
}

// With add_mod the later entry wins, with add_mod_default the earlier one.
TEST(LogConfigTest, AddModReplacesAndAddModDefaultKeeps) {
  LogConfig c("/logs");
  ScopedPrintCapture out;
  c.add_mod(LogModuleConfig::new_with("tolm_yro", "yro", "info", "info"));
  c.add_mod(LogModuleConfig::new_with("tolm_yro", "tolm_yro", "trace", std::nullopt));
  // The line shows the level of the entry being replaced, info, not the new trace.
  EXPECT_TRUE(out.contains("replace old log module: tolm_yro=info"));
  EXPECT_EQ(c.modules.at("tolm_yro").level, LogLevel::Trace);
  EXPECT_EQ(c.modules.at("tolm_yro").file_name, "tolm_yro");

  c.add_mod_default("quiet", LogLevel::Warn);
  const auto& q = c.modules.at("quiet");
  EXPECT_EQ(q.level, LogLevel::Warn);
  EXPECT_EQ(q.console, LogLevel::Warn);
  EXPECT_FALSE(q.file_name.has_value());
  EXPECT_TRUE(q.file);
  c.add_mod_default("tolm_yro", LogLevel::Warn);
  EXPECT_TRUE(out.contains("module already in config: name=tolm_yro"));
  EXPECT_EQ(c.modules.at("tolm_yro").level, LogLevel::Trace);
}

TEST(LogConfigTest, EnvironmentOverridesModulesWithATable) {
  // The lambda gathers each mismatch as text and returns it; an empty result means that every
  // check held.
  std::string problem = test::run_in_child([] {
    ::setenv("TOLM_FILE_LOG_LEVEL", "trace", 1);
    ::setenv("TOLM_CONSOLE_LOG_LEVEL", "warn", 1);
    ScopedPrintCapture out;
    LogConfig c("/logs");
    toml::table t = toml::parse("[global]\nlevel = \"info\"\n[net]\nconsole = \"debug\"\n");
    if (!c.load(t).ok()) return std::string("load failed");
    std::string p;
    if (c.global.level != LogLevel::Trace) p += "global level; ";
    if (c.global.console != LogLevel::Warn) p += "global console; ";
    // The [net] table sets no level, yet the variable still replaces the default Info with Trace.
    if (c.modules.at("net").level != LogLevel::Trace) p += "net level; ";
    if (c.modules.at("net").console != LogLevel::Warn) p += "net console; ";
    if (!out.contains("load module file level from env: mod=global, level=trace, old=info"))
      p += "file level line; ";
    // old=debug is the value from the [net] table, not the default Info, which shows that the
    // table is applied before the variable.
    if (!out.contains("load module console level from env: mod=net, level=warn, old=debug"))
      p += "console level line; ";
    // Modules set only in code are not touched.
    c.add_mod_default("quiet", LogLevel::Error);
    if (c.modules.at("quiet").level != LogLevel::Error) p += "code module changed; ";
    return p;
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace tolm_debug::log
