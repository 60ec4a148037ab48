/*
 * Checks the log writer and its rolling file sink against real files in temporary directories. The
 * writer tests build with a fixed pid and an explicit filter text, swap the console for a string
 * stream where its output matters, and hold a print capture so that the build lines can be
 * examined or kept off standard output. The sink tests use tiny size limits and the bare `%v`
 * pattern, so that the number of rotations follows from the record lengths. Tests that change the
 * time zone, get killed or need several pids fork children.
 */
#include "log/log_writer.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/log_test_util.h"
#include "log/rolling_file_sink.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "tolm_debug/log/log_print.h"
#include "tolm_debug/log/tolm_log.h"
#include "tolm_test/eventually.h"
#include "tolm_test/temp_dir.h"

namespace tolm_debug::log {
namespace {

namespace fs = std::filesystem;
using tolm_test::TestTempDir;

using test::read_all;

// A final newline adds no empty entry, so the size of the result is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// The fixed pid makes file names predictable: the global module writes `prog_4242_rCURRENT.log`.
const WriterPlace kPlace{"prog", 4242};

// 2026-12-16 08:36:52.2429859 UTC; the fraction is cut, not rounded.
std::chrono::system_clock::time_point fixed_time() {
  // The last digits tell cutting from rounding: 242985900 ns prints as .242985 when cut and would
  // be .242986 when rounded.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797410212)) +
         std::chrono::nanoseconds(242985900);
}

TEST(LogWriterTest, LineFormatsAreExact) {
  // The expected times depend on the zone set inside the child: 08:36:52 UTC becomes 16:36:52 at
  // +08:00. The other tests keep the zone they started with.
  std::string problem = test::run_in_child([] {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    TestTempDir tmp;
    ScopedPrintCapture out;
    LogModuleConfig cfg("global");
    // With the file at Debug and the console at Info, the three records below take three paths:
    // the warning goes to both, the debug record to the file alone, and the trace record nowhere.
    cfg.level = LogLevel::Debug;
    cfg.console = LogLevel::Info;
    auto w = LogWriter::build_with_filter(tmp.path(), cfg, kPlace, nullptr);
    if (!w.ok()) return w.error().to_string();
    std::ostringstream console;
    (*w)->set_console_sink_for_test(std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
    (*w)->write(LogLevel::Warn, "tolm_yro::tunnel", "src/tunnel.cpp", 77, "a warning", fixed_time());
    (*w)->write(LogLevel::Debug, "", "", 0, "no origin", fixed_time());
    (*w)->write(LogLevel::Trace, "x", "x.cpp", 1, "above threshold", fixed_time());
    (*w)->flush();
    uint64_t t = current_thread_number();
    std::string want_file = fmt::format(
        "[2026-12-16 16:36:52.242985 +08:00] WARN [ThreadId({0})] [src/tunnel.cpp:77] a warning\n"
        "[2026-12-16 16:36:52.242985 +08:00] DEBUG [ThreadId({0})] [<unnamed>:0] no origin\n",
        t);
    std::string want_console = fmt::format(
        "[2026-12-16 16:36:52.242985] WARN [ThreadId({})] [tolm_yro::tunnel] a warning\n", t);
    std::string got_file = read_all(tmp.path() / "prog_4242_rCURRENT.log");
    // Collects both mismatches, since an EXPECT failing in the child would not reach the parent's
    // test result; an empty string means success.
    std::string p;
    if (got_file != want_file) p += "file:\n" + got_file + "want:\n" + want_file;
    if (console.str() != want_console) p += "console:\n" + console.str() + "want:\n" + want_console;
    return p;
  });
  EXPECT_EQ(problem, "");
}

// A peer's text cannot forge or flood lines: control bytes are shown as hex
// on both lines, and the quoted text is cut where the message was built.
TEST(LogWriterTest, PeerTextStaysOnOneShortLine) {
  TestTempDir tmp;
  ScopedPrintCapture out;
  LogModuleConfig cfg("global");
  cfg.level = LogLevel::Info;
  cfg.console = LogLevel::Info;
  auto w = LogWriter::build_with_filter(tmp.path(), cfg, kPlace, nullptr);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  std::ostringstream console;
  (*w)->set_console_sink_for_test(std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
  // 51 bytes of forged line plus 10240 times `p` make the 10291 bytes that the cut notice must
  // report.
  std::string peer = "\r\n[2026-01-01 00:00:00.000000 +00:00] ERROR forged\n" + std::string(10240, 'p');
  // The escape sequence after the quoted text does not pass through quote_cut(), so it shows that
  // write() itself escapes control bytes.
  std::string msg = fmt::format("bad id str:{}\x1b[2J end", tolm_base::log::quote_cut(peer));
  (*w)->write(LogLevel::Info, "tolm_base::objects::chunk", "chunk_id.cpp", 5, msg, fixed_time());
  (*w)->flush();
  for (const std::string& text : {read_all(tmp.path() / "prog_4242_rCURRENT.log"), console.str()}) {
    auto lines = lines_of(text);
    // A newline of the peer written as it came would make this more than one line.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("bad id str:\\x0d\\x0a[2026-01-01 00:00:00.000000 +00:00] ERROR forged\\x0appp"),
              std::string::npos);
    EXPECT_NE(lines[0].find("ppp...(cut, 10291 bytes)\\x1b[2J end"), std::string::npos) << lines[0];
    // A loose bound that the 10240 filler bytes would break if they were not cut.
    EXPECT_LT(lines[0].size(), 400u);
  }
}

TEST(LogWriterTest, EveryLevelAndConsoleNameForm) {
  TestTempDir tmp;
  ScopedPrintCapture out;
  LogModuleConfig cfg("global");
  cfg.level = LogLevel::Trace;
  cfg.console = LogLevel::Trace;
  auto w = LogWriter::build_with_filter(tmp.path(), cfg, kPlace, nullptr);
  ASSERT_TRUE(w.ok());
  std::ostringstream console;
  (*w)->set_console_sink_for_test(std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
  // Runs in the same order as `caps` below, which is matched by index. The empty target makes the
  // console show `<unnamed>`.
  for (LogLevel l : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    (*w)->write(l, "", "f.cpp", 3, "m", std::chrono::system_clock::now());
  }
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\] (ERROR|WARN|INFO|DEBUG|TRACE) \[ThreadId\(\d+\)\] \[<unnamed>\] m)");
  auto got = lines_of(console.str());
  ASSERT_EQ(got.size(), 5u);
  const char* caps[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], line)) << got[i];
    // The pattern above accepts any of the five level words; this ties each line to its own.
    EXPECT_NE(got[i].find(std::string("] ") + caps[i] + " ["), std::string::npos) << got[i];
  }
}

TEST(LogWriterTest, ThreadNumbersDifferPerThread) {
  uint64_t mine = current_thread_number();
  uint64_t other = 0;
  // The join comes before `other` is read, so the two threads do not race on it.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, current_thread_number());
}

TEST(LogWriterTest, BuildLinesAndFileNames) {
  TestTempDir tmp;
  ScopedPrintCapture out;
  // The module name and the file name differ on purpose: the printed lines must show `tolm_yro`,
  // the path `yro`.
  LogModuleConfig yro = LogModuleConfig::new_with("tolm_yro", "yro", "info", "warn");
  // The directory `made` does not exist yet, so building has to create it.
  auto w = LogWriter::build_with_filter(tmp.path() / "made", yro, kPlace, nullptr);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->current_file(), tmp.path() / "made" / "prog_yro_4242_rCURRENT.log");
  EXPECT_TRUE(fs::exists((*w)->current_file()));
  // The second line reports the threshold, the more detailed of info and warn, hence info.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "new logger: dir=" + (tmp.path() / "made").string() +
                                 ", name=tolm_yro, level=info, console=warn",
                             "new logger: mod=tolm_yro, level=info"}));

  LogModuleConfig nofile("global");
  nofile.file = false;
  auto n = LogWriter::build_with_filter(tmp.path() / "none", nofile, kPlace, nullptr);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->current_file(), fs::path());
  // Without a file no directory may be created either.
  EXPECT_FALSE(fs::exists(tmp.path() / "none"));
}

TEST(LogWriterTest, FileThatCannotBeOpenedFailsWithUnknown) {
  TestTempDir tmp;
  // A directory under the log file's name makes the open fail whatever rights the test runs with,
  // which a permission change would not do for root.
  fs::create_directories(tmp.path() / "prog_4242_rCURRENT.log");
  ScopedPrintCapture out;
  LogModuleConfig cfg("global");
  auto w = LogWriter::build_with_filter(tmp.path(), cfg, kPlace, nullptr);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code(), tolm_base::HalvoErrorCode::Unknown);
  // rfind() with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(w.error().msg().rfind("init logger failed! ", 0), 0u);
  EXPECT_TRUE(out.contains("init logger failed! "));
}

TEST(LogWriterTest, FilterVariableTable) {
  struct Case {
    const char* filter;
    const char* module;
    LogLevel level;  // level and console afterwards
    const char* printed;
  };
  // Every module starts at level Info, console Warn.
  const Case cases[] = {
      {"trace", "global", LogLevel::Trace, "use TOLM_LOG_FILTER env for module: global = trace"},
      {"trace", "tolm_yro", LogLevel::Info, ""},
      {"tolm_yro=debug, error", "tolm_yro", LogLevel::Debug,
       "use TOLM_LOG_FILTER env for module: tolm_yro = debug"},
      {"tolm_yro=debug, error", "global", LogLevel::Error, ""},
      {"net=ERROR,net=trace", "net", LogLevel::Error, ""},
      {"other=trace", "net", LogLevel::Info, ""},
      {"net=loud", "net", LogLevel::Info, "parse TOLM_LOG_FILTER env failed! module=net, spec=net=loud"},
      {"=debug", "global", LogLevel::Info, "parse TOLM_LOG_FILTER env failed! module=global, spec==debug"},
      {"", "global", LogLevel::Info, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.module);
    TestTempDir tmp;
    ScopedPrintCapture out;
    LogModuleConfig cfg{std::string(c.module)};
    cfg.level = LogLevel::Info;
    cfg.console = LogLevel::Warn;
    // The table is about levels and printed lines, so no log file is opened.
    cfg.file = false;
    auto w = LogWriter::build_with_filter(tmp.path(), cfg, kPlace, c.filter);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(cfg.level, c.level);
    // An applied directive sets both levels, while an untouched config keeps Warn for the console.
    // No row applies a filter of info, so Info here means untouched.
    EXPECT_EQ(cfg.console, c.level == LogLevel::Info ? LogLevel::Warn : c.level);
    // An empty `printed` skips the check; it does not assert that nothing was printed.
    if (*c.printed) {
      EXPECT_TRUE(out.contains(c.printed));
    }
  }
}

// A process killed with no chance to flush: its WARN record is whole in the
// file at once, and a quieter record once a second has passed.
TEST(LogWriterTest, AKilledProcessKeepsItsWarningAndItsLastSecond) {
  struct Case {
    LogLevel level;
    std::chrono::milliseconds idle;  // between the record and the kill
  };
  for (const Case& c : {Case{LogLevel::Warn, std::chrono::milliseconds(0)},
                        Case{LogLevel::Info, std::chrono::milliseconds(2000)}}) {
    SCOPED_TRACE(log_level_text(c.level));
    TestTempDir tmp;
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(written[0]);
      LogModuleConfig cfg("global");
      cfg.level = LogLevel::Info;
      cfg.console = LogLevel::Off;
      auto w = LogWriter::build_with_filter(tmp.path(), cfg, kPlace, nullptr);
      // A failed build is not reported here: the byte is still sent, and the parent then finds no
      // line in the file.
      if (w.ok()) (*w)->write(c.level, "t", "f.cpp", 9, "the last record", std::chrono::system_clock::now());
      (void)!::write(written[1], "w", 1);
      // The child must not return into the test runner. It waits for the SIGKILL, which runs no
      // destructors and no flush on exit.
      for (;;) ::pause();
    }
    ::close(written[1]);
    char byte = 0;
    // Blocks until the child's write() call is over. The parent has closed its own write end, so a
    // child that died early gives 0 here, not a hang.
    ASSERT_EQ(::read(written[0], &byte, 1), 1);
    ::close(written[0]);
    // No wait for the warning, which must be in the file already; two seconds for the info record,
    // well past the one second it may take.
    std::this_thread::sleep_for(c.idle);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string text = read_all(tmp.path() / "prog_4242_rCURRENT.log");
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("[f.cpp:9] the last record"), std::string::npos) << text;
    // The closing newline shows that the record was written whole, not cut off inside the line.
    EXPECT_EQ(text.back(), '\n');
  }
}

// Each start of a program writes a file set of its own (its pid in the
// names): a later start counts the files of the runs that ended towards the
// rotation count and removes the oldest beyond it, where three failed
// starts left three sets for good. The files of a run still going, and of
// another module, are not its to remove.
TEST(RollingFileSinkTest, ALaterStartRemovesTheEarlierRunsSurplus) {
  TestTempDir tmp;
  const fs::path dir = tmp.path();
  const std::string family = program_file_stem() + "_";
  auto run = [&](int records) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      {
        // A record takes 11 bytes with its newline, so two fill the limit of 22 and ten records
        // cause five rotations, numbered 0 to 4. The inner scope destroys the sink before _exit(),
        // which would skip its destructor.
        RollingFileSink sink(dir, family + std::to_string(::getpid()), 22, 2);
        sink.set_pattern("%v");
        for (int i = 0; i < records; ++i) sink.log(spdlog::details::log_msg("", spdlog::level::info, "0123456789"));
      }
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
  };
  // The runs' files in the order they were written, a second apart.
  std::vector<fs::path> written;
  auto date = [&](const fs::path& p) {
    written.push_back(p);
    // Explicit times, all in the past, give the files a clear age order however fast the runs
    // follow each other or however coarse the file system's clock is.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                               std::chrono::seconds(written.size()));
  };
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  // Carries the pid of the test itself, a process that is certainly alive while the later runs
  // clean up.
  const std::string live = family + std::to_string(::getpid()) + "_r00000.log";
  const std::string other_module = family + "yro_1_rCURRENT.log";
  std::ofstream(dir / live) << "a run still going\n";
  std::ofstream(dir / other_module) << "another module\n";

  // The first start rotates five times and keeps its two newest.
  const std::string first = family + std::to_string(run(10)) + "_r";
  for (const char* f : {"00003.log", "00004.log", "CURRENT.log"}) date(dir / (first + f));
  EXPECT_EQ(files(), (std::set<std::string>{first + "00003.log", first + "00004.log", first + "CURRENT.log",
                                            live, other_module}));
  // Three starts that fail after a record each.
  for (int i = 0; i < 3; ++i) date(dir / (family + std::to_string(run(1)) + "_rCURRENT.log"));
  std::set<std::string> want{live, other_module};
  // `written` holds six paths by now, three from the first run and three from the short ones. The
  // last three stay: the newest run's current file and, with a count of 2, the two before it.
  for (size_t i = written.size() - 3; i < written.size(); ++i) want.insert(written[i].filename().string());
  EXPECT_EQ(files(), want);
}

TEST(RollingFileSinkTest, RotatesAndKeepsTheConfiguredCount) {
  TestTempDir tmp;
  fs::path dir = tmp.path();
  // Leftovers of the same name set the counter: the next rotation must be 42, so six records end
  // at 47 and a count of 3 leaves 45 to 47.
  std::ofstream(dir / "p_7_r00041.log") << "old\n";
  std::ofstream(dir / "p_7_r00040.log") << "older\n";
  // Shares the prefix `p_7_` but belongs to another set. It must neither push the counter to 100
  // nor be removed.
  std::ofstream(dir / "p_7_yro_7_r00099.log") << "another module\n";
  {
    RollingFileSink sink(dir, "p_7", 10, 3);
    sink.set_pattern("%v");
    for (int i = 0; i < 6; ++i) {
      std::string text = fmt::format("record {:02}", i);  // 10 bytes + newline: one per file
      sink.log(spdlog::details::log_msg("", spdlog::level::info, text));
    }
    sink.log(spdlog::details::log_msg("", spdlog::level::info, "tail"));
    sink.flush();
  }  // the clean-up has finished when the sink is gone
  RollingFileSink after(dir, "p_7", 10, 3);
  EXPECT_EQ(after.rotated_counters(), (std::vector<uint64_t>{45, 46, 47}));
  EXPECT_EQ(read_all(dir / "p_7_r00042.log"), "");  // deleted
  EXPECT_FALSE(fs::exists(dir / "p_7_r00041.log"));
  EXPECT_EQ(read_all(dir / "p_7_r00047.log"), "record 05\n");
  // Read after a second sink has opened the same name, so it also shows that opening keeps what
  // the current file holds.
  EXPECT_EQ(read_all(dir / "p_7_rCURRENT.log"), "tail\n");
  EXPECT_TRUE(fs::exists(dir / "p_7_yro_7_r00099.log"));
}

TEST(RollingFileSinkTest, FirstRotationIsNumberZeroAndCountZeroKeepsNone) {
  TestTempDir tmp;
  {
    RollingFileSink sink(tmp.path(), "q_1", 5, 10);
    sink.set_pattern("%v");
    // Seven bytes with the newline exceed the limit of 5, so this one record already causes a
    // rotation.
    sink.log(spdlog::details::log_msg("", spdlog::level::info, "123456"));
    EXPECT_EQ(sink.rotated_counters(), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(fs::exists(tmp.path() / "q_1_r00000.log"));
  }
  {
    RollingFileSink sink(tmp.path(), "q_1", 5, 0);
    sink.set_pattern("%v");
    sink.log(spdlog::details::log_msg("", spdlog::level::info, "123456"));
  }
  // Both the file 00000 left by the first block and the one rotated in the second must be gone.
  RollingFileSink after(tmp.path(), "q_1", 5, 0);
  EXPECT_TRUE(after.rotated_counters().empty());
}

TEST(RollingFileSinkTest, LostDirectoryDropsRecordsWithoutFailing) {
  TestTempDir tmp;
  fs::path dir = tmp.path() / "logs";
  RollingFileSink sink(dir, "r_1", 8, 2);
  sink.set_pattern("%v");
  fs::remove_all(dir);
  // The temporary stream is closed at the end of the statement. A plain file at this path keeps
  // the sink from making the directory again.
  std::ofstream(dir) << "a file where the directory was";
  // The write lands in the unlinked file, then rotation can neither rename
  // nor reopen: the sink closes and drops what follows.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(sink.log(spdlog::details::log_msg("", spdlog::level::info, "0123456789")));
  }
  EXPECT_NO_THROW(sink.flush());
  // The dropped records must not end up in the file that took the directory's place.
  EXPECT_EQ(read_all(dir), "a file where the directory was");
}

// A clean-up that cannot list the directory (out of descriptors, say) tries
// again until the count holds, where it used to leave the excess until some
// later rotation.
TEST(RollingFileSinkTest, TheCountHoldsAfterACleanUpCouldNotList) {
  TestTempDir tmp;
  RollingFileSink sink(tmp.path(), "s_1", 10, 2);
  sink.set_pattern("%v");
  sink.fail_cleanup_listing_for_test(true);
  // Each record of 11 bytes passes the limit of 10, which gives five rotations, numbered 0 to 4.
  for (int i = 0; i < 5; ++i) sink.log(spdlog::details::log_msg("", spdlog::level::info, "0123456789"));
  // Leaves the clean-up time to run and fail, so that the five files counted next are not merely
  // ones it had not reached yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.rotated_counters().size(), 5u);
  sink.fail_cleanup_listing_for_test(false);
  // No rotation follows: the retry alone restores the count.
  std::vector<uint64_t> left;
  (void)tolm_test::eventually(
      [&] {
        left = sink.rotated_counters();
        return left.size() <= 2;
      },
      std::chrono::seconds(6), std::chrono::milliseconds(100));
  // Compares the last list seen, so a timeout shows which files were left over.
  EXPECT_EQ(left, (std::vector<uint64_t>{3, 4}));
}

}  // namespace
}  // namespace tolm_debug::log
