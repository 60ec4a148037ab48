/*
 * Checks the logger from its settings to the text in the files, on the console and in the printed
 * messages. Most tests build a dispatcher in a private directory, send records straight to it,
 * flush it and read the files back. Tests that install the process-wide logger or set environment
 * variables run their body in a child process, which reports problems as a string that is empty on
 * success. File names carry the program stem and the pid, so the helpers must build them as the
 * writers do.
 */
#include "tolm_debug/log/tolm_log.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/log_test_util.h"
#include "log/log_writer.h"
#include "tolm_base/base/channel.h"
#include "tolm_debug/debug_config.h"
#include "tolm_debug/log/log_print.h"
#include "tolm_test/temp_dir.h"
#include "tolm_test/temp_root.h"
#include "tolm_util/util/path_util.h"

namespace tolm_debug::log {
namespace {

namespace fs = std::filesystem;
using tolm_base::log::Record;
using tolm_test::TestTempDir;

using test::read_all;

// disc is the part between the stem and "_rCURRENT.log": the pid alone for the global file, "yro_"
// and the pid for the yro module.
fs::path log_file(const fs::path& dir, std::string_view disc) {
  return dir / fmt::format("{}_{}_rCURRENT.log", program_file_stem(), disc);
}

// Must be called in the process that logs; the child bodies call it themselves, since their files
// carry the child's pid.
std::string pid() { return std::to_string(::getpid()); }

// A logger with the daemon's settings writing into a private directory.
class TolmLoggerTest : public ::testing::Test {
 protected:
  // Has to come before a TolmLogger is constructed, because its constructor asks for the root
  // directory.
  void SetUp() override { ASSERT_TRUE(tolm_test::use_temp_root().ok()); }

  TolmLogger daemon_logger() {
    TolmLogger l(tolm_util::util::kRevevServiceName);
    // Replaces the directory derived from the service name, so the files land in this test's own
    // directory.
    l.config().log_dir = tmp_.path();
    l.level("debug").console("info").enable_yro_log("info", "info");
    return l;
  }

  // Sends a record straight to the dispatcher, as the facade would.
  static void send(LogDispatcher& d, LogLevel level, std::string_view target, std::string_view msg) {
    // The fixed origin src/x.cpp:9 is what the line patterns below look for.
    if (d.enabled(level, target)) d.write(Record{level, target, "src/x.cpp", 9, msg});
  }

  // The fixture is built anew for each test, so no files carry over from one to the next.
  TestTempDir tmp_;
  ScopedPrintCapture out_;
};

TEST_F(TolmLoggerTest, DaemonSettingsDispatchByModule) {
  // Without a debug configuration only the settings made in code and the quiet platform modules
  // apply.
  auto d = daemon_logger().load_config_with(nullptr);
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  std::ostringstream console;
  // One stream stands in for the console of both writers, so the checks below see their console
  // output together.
  auto console_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(console);
  (*d)->global().writer->set_console_sink_for_test(console_sink);
  (*d)->module_for("tolm_yro").writer->set_console_sink_for_test(console_sink);

  // The most verbose of global debug, yro info and the platform modules' warn.
  EXPECT_EQ((*d)->max_level(), LogLevel::Debug);
  // The global file takes debug while its console stops at info, so this record must appear in the
  // file only.
  send(**d, LogLevel::Debug, "zel_rivo_revev::challenge", "debug to file only");
  send(**d, LogLevel::Info, "zel_rivo_revev::challenge", "info to both");
  send(**d, LogLevel::Info, "tolm_yro::tunnel", "yro info");
  send(**d, LogLevel::Debug, "tolm_yro::tunnel", "yro debug");
  // boost_asio is held at warn, so this is dropped while the warning after it passes, into the
  // global file that the module shares.
  send(**d, LogLevel::Info, "boost_asio::reactor", "chatty info");
  send(**d, LogLevel::Warn, "boost_asio::reactor", "platform warn");
  send(**d, LogLevel::Info, "abc", "no segments");
  (*d)->flush();

  std::string global = read_all(log_file(tmp_.path(), pid()));
  std::string yro = read_all(log_file(tmp_.path(), "yro_" + pid()));
  // "no segments" belongs here because its target "abc" names no module and falls to the global
  // logger.
  for (const char* m : {"debug to file only", "info to both", "platform warn", "no segments"}) {
    EXPECT_NE(global.find(m), std::string::npos) << m;
  }
  EXPECT_NE(global.find("] WARN [ThreadId("), std::string::npos);
  EXPECT_NE(yro.find("] INFO [ThreadId("), std::string::npos);
  EXPECT_NE(yro.find("[src/x.cpp:9] yro info"), std::string::npos);
  // Records stopped by a module's level must be in neither file; falling through to the global one
  // would be a fault too.
  for (const char* m : {"yro debug", "chatty info"}) {
    EXPECT_EQ(global.find(m), std::string::npos) << m;
    EXPECT_EQ(yro.find(m), std::string::npos) << m;
  }
  EXPECT_EQ(global.find("yro info"), std::string::npos);
  const std::regex file_line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] (ERROR|WARN|INFO|DEBUG|TRACE) )"
      R"(\[ThreadId\(\d+\)\] \[src/x\.cpp:9\] [^\n]*)");
  for (const std::string* text : {&global, &yro}) {
    std::stringstream lines(*text);
    // regex_match must cover the whole line, so extra text before or after the expected layout
    // fails as well.
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, file_line)) << l;
  }
  std::string c = console.str();
  EXPECT_EQ(c.find("debug to file only"), std::string::npos);
  EXPECT_NE(c.find("[zel_rivo_revev::challenge] info to both"), std::string::npos);
  EXPECT_NE(c.find("[tolm_yro::tunnel] yro info"), std::string::npos);

  EXPECT_TRUE(out_.contains("new logger mod with isolate file: tolm_yro info"));
  EXPECT_TRUE(out_.contains("new logger mod clone from global: boost_asio warn"));
  // Comparing addresses shows that the global logger itself is returned, not a copy with equal
  // settings.
  EXPECT_EQ(&(*d)->module_for("abc"), &(*d)->global());
  EXPECT_EQ(&(*d)->module_for("abc::def"), &(*d)->global());
}

// The suite name ends in DeathTest so that GoogleTest runs it ahead of the ordinary suites.
// EXPECT_DEATH runs the statement in a child process and matches its stderr, hence the escaped
// parentheses.
TEST(TolmLoggerDeathTest, EmptyServiceNameStops) {
  ASSERT_TRUE(tolm_test::use_temp_root().ok());
  EXPECT_DEATH(TolmLogger(""), "assertion failed: !name.is_empty\\(\\)");
}

TEST_F(TolmLoggerTest, ConsoleNeverShowsMoreThanTheGateAllows) {
  TolmLogger l(tolm_util::util::kRevevServiceName);
  l.config().log_dir = tmp_.path();
  // The console asks for more than the global level lets through; the level must win.
  l.level("info").console("debug");
  auto d = l.load_config_with(nullptr);
  ASSERT_TRUE(d.ok());
  std::ostringstream console;
  (*d)->global().writer->set_console_sink_for_test(
      std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
  // Asks the gate first; the write that follows skips enabled() on purpose, so that the check
  // inside write() is tested on its own.
  EXPECT_FALSE((*d)->enabled(LogLevel::Debug, "zel_revev::x"));
  (*d)->write(Record{LogLevel::Debug, "zel_revev::x", "", 0, "gated"});
  (*d)->flush();
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(read_all(log_file(tmp_.path(), pid())), "");
}

TEST_F(TolmLoggerTest, DebugTomlLogNodeAdjustsModules) {
  fs::path file = tmp_.path() / "debug.toml";
  // Three cases in one file: a module already set in code, a new module without a file of its own,
  // and a single changed value of the global logger.
  std::ofstream(file) << "[log.tolm_yro]\nlevel = \"trace\"\n"
                         "[log.shared]\nfile = \"off\"\nlevel = \"error\"\n"
                         "[log.global]\nfile_max_count = 3\n";
  DebugConfig debug = DebugConfig::from_file(file);
  auto d = daemon_logger().load_config_with(&debug);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(out_.contains("replace old log module: tolm_yro=info"));
  // The node replaces the whole module set in code. It names no file, so the file is now called
  // after the module, "tolm_yro", and no longer "yro".
  EXPECT_EQ((*d)->module_for("tolm_yro").config.file_name, "tolm_yro");
  // The trace level of one module raises the maximum above the global debug.
  EXPECT_EQ((*d)->max_level(), LogLevel::Trace);
  EXPECT_EQ((*d)->global().config.file_max_count, 3u);
  EXPECT_TRUE(fs::exists(log_file(tmp_.path(), "tolm_yro_" + pid())));

  const ModuleLogger& shared = (*d)->module_for("shared::x");
  // With file "off" the module shares the global writer but keeps its own level, so a warning is
  // refused here and accepted for a target without a module.
  EXPECT_EQ(shared.writer, (*d)->global().writer);
  EXPECT_EQ(shared.config.level, LogLevel::Error);
  EXPECT_FALSE((*d)->enabled(LogLevel::Warn, "shared::x"));
  EXPECT_TRUE((*d)->enabled(LogLevel::Warn, "other::x"));
}

TEST_F(TolmLoggerTest, BrokenLogNodeIsPrintedAndTheCodeSettingsStay) {
  fs::path file = tmp_.path() / "debug.toml";
  // An array where a table is expected: the TOML itself is valid, so the error arises when the log
  // node is loaded.
  std::ofstream(file) << "log = [1]\n";
  DebugConfig debug = DebugConfig::from_file(file);
  auto d = daemon_logger().load_config_with(&debug);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(out_.contains("load log config error! err: (InvalidFormat, invalid log config format! content=[ 1 ]"));
  // Still the level set in code, so the failed load has not reset it.
  EXPECT_EQ((*d)->max_level(), LogLevel::Debug);
}

TEST_F(TolmLoggerTest, ModuleWriterThatFailsIsDroppedAndGlobalFailureFails) {
  // A directory that bears the log file's name cannot be opened for writing, not even by root,
  // which a test based on permissions could not ensure.
  fs::create_directories(log_file(tmp_.path(), "yro_" + pid()));  // in the way of the yro file
  auto d = daemon_logger().load_config_with(nullptr);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(out_.contains("init logger failed! "));
  // The failed module has no entry left, so its records take the global level and the global file.
  EXPECT_EQ(&(*d)->module_for("tolm_yro::tunnel"), &(*d)->global());
  send(**d, LogLevel::Info, "tolm_yro::tunnel", "to global instead");
  (*d)->flush();
  EXPECT_NE(read_all(log_file(tmp_.path(), pid())).find("to global instead"), std::string::npos);

  TolmLogger broken(tolm_util::util::kRevevServiceName);
  std::ofstream(tmp_.path() / "a-file") << "x";
  // A regular file as the log directory makes the global writer fail, and without that one there
  // is no dispatcher to return.
  broken.config().log_dir = tmp_.path() / "a-file";
  auto r = broken.load_config_with(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), tolm_base::HalvoErrorCode::Unknown);
}

TEST_F(TolmLoggerTest, ExtraSinksGetAnOwnedCopy) {
  // Declared before the logger and the dispatcher, whose sink refers to it, so it is destroyed
  // after them.
  std::vector<OwnedRecord> got;
  TolmLogger l = daemon_logger();
  l.add_extra_sink([&got](const OwnedRecord& r) { got.push_back(r); });
  auto d = l.load_config_with(nullptr);
  ASSERT_TRUE(d.ok());
  send(**d, LogLevel::Warn, "zel_revev::x", "kept");
  (*d)->write(Record{LogLevel::Error, "zel_revev::x", "", 0, "no origin"});
  send(**d, LogLevel::Trace, "zel_revev::x", "gated");
  // Two of the three: the trace record is above the global debug level and must not reach the
  // extra sink either.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "kept");
  EXPECT_EQ(got[0].target, "zel_revev::x");
  EXPECT_EQ(got[0].file, "src/x.cpp");
  EXPECT_EQ(got[0].line, 9u);
  // Greater than the offset itself, which shows that the time since the Unix epoch was added to
  // it.
  EXPECT_GT(got[0].time, 11644473600000000ULL);
  EXPECT_FALSE(got[1].file.has_value());
  EXPECT_FALSE(got[1].line.has_value());
}

TEST_F(TolmLoggerTest, StartInstallsOnceAndWritesStartLines) {
  fs::path dir = tmp_.path();
  // start() sets a process-wide flag and sink that this code never resets, so it must not run in
  // the process of the other tests.
  std::string problem = test::run_in_child([dir] {
    ::setenv("TOLM_TEST_SECRET_VALUE", "hunter2", 1);
    ScopedPrintCapture out;
    TolmLogger l(tolm_util::util::kRevevServiceName);
    l.config().log_dir = dir;
    l.level("debug").console("off").enable_yro_log("info", "off");
    auto d = l.load_config_with(nullptr);
    if (!d.ok()) return d.error().to_string();
    TolmLogger::start(*d);
    TOLM_INFO("tolm_yro::tunnel", "through the facade {}", 7);
    TOLM_TRACE("zel_revev::x", "filtered {}", 8);
    // The second start must only print that a logger is installed; the first sink stays and
    // receives the start lines again.
    TolmLogger::start(*d);
    (*d)->flush();
    std::string p;
    if (tolm_base::log::max_level() != LogLevel::Debug) p += "facade level; ";
    if (!out.contains("log max level: debug")) p += "max level line; ";
    if (!out.contains("install logger failed! ")) p += "second install; ";
    std::string global = read_all(log_file(dir, pid()));
    std::string yro = read_all(log_file(dir, "yro_" + pid()));
    // The newline directly after the variable's name proves that no value follows it.
    for (const std::string& want :
         {std::string("] INFO [ThreadId("), std::string("arg: "),
          "current dir: Ok(\"" + fs::current_path().string() + "\")",
          std::string("env: TOLM_TEST_SECRET_VALUE\n")}) {
      if (global.find(want) == std::string::npos) p += "missing " + want + "; ";
    }
    // The version line, whole: file-line prefix, then the release version.
    static const std::regex version_line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[ThreadId\(\d+\)\] )"
        R"(\[[^\]\n]*tolm_log\.cpp:\d+\] current version: 1\.0\.[012]\.38-(nightly|beta|stable) \(23-01-31\))");
    bool version_found = false;
    std::istringstream lines(global);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("current version: ") == std::string::npos) continue;
      // The pattern checks the layout of the line, and ends_with ties it to the version the
      // library reports. Both starts log such a line, and each must pass.
      version_found = std::regex_match(line, version_line) &&
                      line.ends_with("current version: " + tolm_base::get_version());
      if (!version_found) p += "version line: " + line + "; ";
    }
    if (!version_found) p += "no version line; ";
    // The name must be logged and the value must not, so the value is searched for in the whole
    // global file.
    if (global.find("hunter2") != std::string::npos) p += "env value logged; ";
    // Written through the macro, so this also shows that the installed sink leads to the module's
    // own file.
    if (yro.find("through the facade 7") == std::string::npos) p += "yro record; ";
    if (global.find("filtered") != std::string::npos) p += "trace written; ";
    return p;
  });
  EXPECT_EQ(problem, "");
}

TEST_F(TolmLoggerTest, EnvironmentActsOnlyWhereItApplies) {
  fs::path dir = tmp_.path();
  // The variables are set inside the child, so they cannot influence other tests in this process.
  std::string problem = test::run_in_child([dir] {
    ::setenv("TOLM_FILE_LOG_LEVEL", "trace", 1);  // no debug.toml: no effect
    ::setenv("TOLM_LOG_FILTER", "boost_asio=trace,error", 1);
    ScopedPrintCapture out;
    TolmLogger l(tolm_util::util::kRevevServiceName);
    l.config().log_dir = dir;
    l.level("debug").console("info").enable_yro_log("info", "info");
    auto d = l.load_config_with(nullptr);
    if (!d.ok()) return d.error().to_string();
    std::string p;
    // The filter "boost_asio=trace,error" has one named entry and one bare level; the bare "error"
    // replaces the global debug, for the file and the console alike.
    if ((*d)->global().config.level != LogLevel::Error) p += "global not from the bare level; ";
    if ((*d)->global().config.console != LogLevel::Error) p += "global console; ";
    // boost_asio shares the global writer, and its entry in the filter leaves it at warn.
    if ((*d)->module_for("boost_asio").config.level != LogLevel::Warn) p += "shared module changed; ";
    if ((*d)->module_for("tolm_yro").config.level != LogLevel::Info) p += "yro changed; ";
    if (!out.contains("use TOLM_LOG_FILTER env for module: global = error")) p += "use line; ";
    // The file level variable alone must do nothing when no debug configuration is given.
    if (out.contains("load module file level from env")) p += "file level env applied; ";
    return p;
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace tolm_debug::log
