/*
 * Tests the panic path from end to end in forked children, and the text formats and event
 * listeners in the test process itself. PanicChild installs a manager in the child and runs the
 * body there. The parent then judges by what is left: the exit status, the panic logs, the stderr
 * text and the marker file to which the reporter adds a line. Checks stay in the parent, since a
 * failed expectation inside the child would not reach the test result. Status 255 is the manager's
 * exit, while 7 is chosen by bodies that outlive their panics.
 */
#include "tolm_debug/panic/panic.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "panic/panic_test_support.h"
#include "tolm_debug/panic/manager.h"
#include "tolm_test/eventually.h"

namespace tolm_debug::panic {
namespace {

using testing::PanicChild;

// Keeps the empty piece after a final line break: "a\n" gives "a" and "". A log that ended in a
// line break would thus fail the frame check on its last line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// An exception that leaves the body ends in std::terminate, as nothing catches it in the thread.
// When the manager exits on panic, the panicking thread is parked, so join() does not return and
// the manager's thread ends the process. Linux takes names of at most 15 characters; an empty one
// is reported as 'unnamed'.
void in_thread(const char* name, const std::function<void()>& body) {
  std::thread t([&] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
  t.join();
}

// The frame lines of a panic log: "N: 0x" and 16 hex digits, numbered from 0.
void expect_frame_lines(const std::vector<std::string>& lines, size_t first) {
  // Asks for at least three frames: with first = 2, five lines pass and four do not. A failed
  // ASSERT leaves only this helper, not the test that called it.
  ASSERT_GT(lines.size(), first + 2);
  std::regex frame(R"((\d+): 0x[0-9a-f]{16})");
  for (size_t i = first; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, frame)) << lines[i];
    EXPECT_EQ(m[1].str(), std::to_string(i - first));
  }
}

TEST(PanicTest, PanicWritesLogReportsAndExitsWith255) {
  PanicChild child;
  int status = child.run([&] {
    ::umask(022);
    in_thread("worker-7", [&] {
      TOLM_PANIC("boom {}", 42);
    });
  });
  EXPECT_EQ(status, 255);
  auto logs = child.panic_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The log holds code addresses: not for every user of the machine.
  struct stat st {};
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  // The child's umask of 022 clears write bits for group and others. Neither 0640 nor 0750 has
  // these, so both modes arrive unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(child.panic_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::string name = logs[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("zel-revev_panic_[0-9a-f]{32}\\.log"))) << name;
  std::string content = testing::read_all(logs[0]);
  ASSERT_FALSE(content.empty());
  // The stack text puts line breaks between frames only, so the file ends with the last digit of
  // an address.
  EXPECT_NE(content.back(), '\n');
  auto lines = split_lines(content);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}_\d{2}_\d{2} \d{2}:\d{2}:\d{2}\.\d{9})")))
      << lines[0];
  // Compiler launchers may hand the compiler a relative path ("../../src/..").
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(thread 'worker-7' panicked at 'boom 42': (\.\./)*src/tolm-debug/panic/panic_test\.cpp:\d+)")))
      << lines[1];
  expect_frame_lines(lines, 2);
  // The reporter ran with the names and the hash of the file.
  std::string hash = name.substr(std::string("zel-revev_panic_").size(), 32);
  // Comparing the whole marker also shows that the reporter ran exactly once.
  EXPECT_EQ(testing::read_all(child.marker()), "zel-miner/zel-revev/" + hash + "\n");
  std::string err = child.stderr_text();
  EXPECT_NE(err.find("will report panic......"), std::string::npos);
  EXPECT_NE(err.find("process will exit on panic......"), std::string::npos);
  EXPECT_NE(err.find("process exit on panic......"), std::string::npos);
  // Log lines show the record's line break as \x0a: one record, one line.
  EXPECT_NE(err.find("stack_hash=\\x0a" + hash + "\n"), std::string::npos);
}

// The two exceptions come in through the terminate handler, which knows no source location, so
// their heads end after the payload. The assertion's head goes on with ": " and the location. A
// thrown int matches none of the types the handler can read, which gives 'Box<Any>'.
TEST(PanicTest, UncaughtExceptionAndAssertionTakeThePanicPath) {
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* head;
  } cases[] = {
      {"uncaught exception",
       [] { in_thread("", [] { throw std::runtime_error("disk gone"); }); },
       "thread 'unnamed' panicked at 'disk gone'"},
      {"uncaught non-standard exception",
       [] { in_thread("odd", [] { throw 7; }); },
       "thread 'odd' panicked at 'Box<Any>'"},
      {"failed assertion",
       [] { in_thread("checker", [] { TOLM_ASSERT(1 + 1 == 3); }); },
       "thread 'checker' panicked at 'assertion failed: 1 + 1 == 3': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanicChild child;
    EXPECT_EQ(child.run(c.body), 255);
    // Without exactly one log the text is empty and splits into a single line, which the size
    // check below rejects.
    auto lines = split_lines(child.only_panic_log());
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[1].rfind(c.head, 0), 0u) << lines[1];
    expect_frame_lines(lines, 2);
  }
}

// With exit switched off, TOLM_PANIC throws PanicUnwind into the body while the report runs on
// another thread. The body therefore waits for the marker, then leaves with 7 if it is there and 8
// if not.
TEST(PanicTest, WithoutExitTheProcessSurvivesAndNoFileIsWritten) {
  PanicChild child;
  child.exit_on_panic = false;
  child.log_to_file = false;
  int status = child.run([&] {
    try {
      TOLM_PANIC("recoverable {}", 1);
    } catch (const PanicUnwind&) {
    }
    (void)tolm_test::eventually([&] { return std::filesystem::exists(child.marker()); }, std::chrono::seconds(10));
    // The marker appears while the reporter is still running. The pause gives on_panic time to get
    // past the reports, where a wrong exit would show as status 255.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _exit(std::filesystem::exists(child.marker()) ? 7 : 8);
  });
  EXPECT_EQ(status, 7);
  // The folders are made only when a log is written, so not even the outermost may exist.
  EXPECT_FALSE(std::filesystem::exists(child.dir() / "log"));
  std::string err = child.stderr_text();
  EXPECT_NE(err.find("will report panic......"), std::string::npos);
  EXPECT_EQ(err.find("process will exit on panic"), std::string::npos);
}

TEST(PanicTest, UncreatablePanicDirIsLoggedAndExitStillComes) {
  PanicChild child;
  // A plain file where the panic directory belongs.
  std::filesystem::create_directories(child.dir() / "log");
  // The manager wants log/panic/zel-revev. Its mkdir calls for "log" and "panic" find something
  // there and go on; the one for "zel-revev" fails because its parent is a file. The error names
  // the full folder, and the marker shows that the reports still ran.
  std::ofstream(child.dir() / "log" / "panic") << "x";
  EXPECT_EQ(child.run([] { TOLM_PANIC("no dir"); }), 255);
  EXPECT_TRUE(std::filesystem::exists(child.marker()));
  std::string err = child.stderr_text();
  EXPECT_NE(err.find("create panic dir failed! dir=" + (child.dir() / "log/panic/zel-revev").string()),
            std::string::npos)
      << err;
}

TEST(PanicTest, StalledReporterDoesNotKeepTheProcessAlive) {
  PanicChild child;
  child.stalled_reporter = true;
  // The reporter sleeps without end, so the child can exit only because on_panic stops waiting
  // after 200 ms. The log is there all the same, as it is written before the reports.
  child.report_deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(child.run([] { TOLM_PANIC("stalled endpoint"); }), 255);
  EXPECT_EQ(child.panic_logs().size(), 1u);
}

TEST(PanicTest, SameCallPathGivesSameHashAndOverwrites) {
  PanicChild child;
  child.exit_on_panic = false;
  int status = child.run([&] {
    for (int i = 0; i < 2; ++i) {
      try {
        // Both panics must come from this one call: the hash is built from the functions on the
        // stack, not from the message. "again 0" and "again 1" thus share a file, and the second
        // replaces the first.
        TOLM_PANIC("again {}", i);
      } catch (const PanicUnwind&) {
      }
      // The reporter runs after the file is written: wait for its line.
      (void)tolm_test::eventually(
          [&] {
            const std::string m = testing::read_all(child.marker());
            // Round 0 waits for one line and round 1 for two. This keeps the second panic from
            // overlapping the first one's file, and _exit from cutting off the second report.
            return static_cast<int>(std::count(m.begin(), m.end(), '\n')) > i;
          },
          std::chrono::seconds(20));
    }
    _exit(7);
  });
  EXPECT_EQ(status, 7);
  auto logs = child.panic_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(testing::read_all(logs[0]).find("'again 1'"), std::string::npos);
}

TEST(PanicTest, EmptyNamesAreProgrammingErrors) {
  // No manager is installed in the test process, so panic_at prints to stderr and aborts, which is
  // the death expected here. The parentheses are escaped because the text is a regular expression.
  EXPECT_DEATH(PanicBuilder("", "svc"), "assertion failed: !product_name.is_empty\\(\\)");
  EXPECT_DEATH(PanicBuilder("prod", ""), "assertion failed: !service_name.is_empty\\(\\)");
}

TEST(PanicInfoTest, BareStackAndHashFollowTheRecipe) {
  std::vector<uintptr_t> frames{0x1000, 0x7f00deadbeef};
  // The printed form pads addresses to 16 digits and the hashed form does not, so the two recipes
  // are pinned separately. A new hash value here means new log file names.
  EXPECT_EQ(format_bare_stack(frames), "0: 0x0000000000001000\n1: 0x00007f00deadbeef");
  // SHA-256 of "0:0x1000\n1:0x7f00deadbeef", first 16 bytes.
  EXPECT_EQ(stack_hash(frames), "b1d56b503f058d7a3faddb5f1c38f13b");
  std::vector<uintptr_t> zero{0};
  EXPECT_EQ(stack_hash(zero), "c4779544423091aa598814913035f996");  // "0:0x0"
}

TEST(PanicInfoTest, TextsJsonAndDebugForm) {
  std::vector<uintptr_t> frames{0x1000};
  TolmPanicInfo with_loc = TolmPanicInfo::create("net", "bad \"state\"", PanicLocation{"src/a.cpp", 12},
                                                 frames, " 0# f() at src/a.cpp:12");
  EXPECT_EQ(with_loc.msg, "thread 'net' panicked at 'bad \"state\"': src/a.cpp:12\n0: 0x0000000000001000");
  EXPECT_EQ(with_loc.msg_with_symbol, "thread 'net' panicked at 'bad \"state\"': src/a.cpp:12\n 0# f() at src/a.cpp:12");
  // No thread name and no location: the head falls back to 'unnamed' and ends after the payload.
  TolmPanicInfo no_loc = TolmPanicInfo::create("", "x", std::nullopt, frames, "");
  EXPECT_EQ(no_loc.msg, "thread 'unnamed' panicked at 'x'\n0: 0x0000000000001000");
  TolmPanicInfo small{"a\nb", "c\"d", "00ff"};
  // In the raw strings \n is a backslash and an n, so both checks expect the line break to be
  // escaped. The JSON keys come out in the order in which to_json adds them.
  EXPECT_EQ(small.to_json(), R"({"msg":"a\nb","msg_with_symbol":"c\"d","hash":"00ff"})");
  EXPECT_EQ(small.debug_string(), R"(TolmPanicInfo { msg: "a\nb", msg_with_symbol: "c\"d", hash: "00ff" })");
}

// Counts into an int of the caller, which must outlive the listener. The count goes up before the
// failure is returned, so a failing call counts as well.
class CountingListener : public EventListener<int> {
 public:
  CountingListener(int* calls, bool fail) : calls_(calls), fail_(fail) {}
  tolm_base::HalvoResult<void> call(const int&) override {
    ++*calls_;
    if (fail_) return tolm_base::HalvoError(tolm_base::HalvoErrorCode::Failed, "listener failed");
    return {};
  }

 private:
  int* calls_;
  bool fail_;
};

TEST(EventListenersTest, EmitCallsInOrderAndStopsAtFirstError) {
  auto event = EventListeners<int>::create();
  auto r = event->emit(1);
  ASSERT_TRUE(r.ok());
  // The value tells whether a listener was called: false with none attached, true further down
  // once one has run.
  EXPECT_FALSE(*r);

  int first = 0, second = 0;
  event->attach(std::make_shared<CountingListener>(&first, true));
  event->attach(std::make_shared<CountingListener>(&second, false));
  r = event->emit(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg(), "listener failed");
  EXPECT_EQ(first, 1);
  // The second listener was attached after the failing one, so a count of 0 shows that emit
  // stopped there.
  EXPECT_EQ(second, 0);

  // A fresh event is needed, since the failing listener is still attached to the first.
  auto ok_event = EventListeners<int>::create();
  uint32_t id = ok_event->attach(std::make_shared<CountingListener>(&second, false));
  r = ok_event->emit(1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(ok_event->detach(id));
  // With its only listener detached, the event is back to the result of an empty one.
  EXPECT_FALSE(*ok_event->emit(1));
}

}  // namespace
}  // namespace tolm_debug::panic
