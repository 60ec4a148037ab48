/*
 * Tests the configuration from file search to lookup, and the redaction of secrets. The search
 * tests build a small directory tree and pass its paths in as the search places, so the real
 * executable and working directory play no part. Log and print captures are set up before the call
 * under test, since the messages are checked as well as the results. The parse tests feed broken
 * files holding made-up secrets and look for traces of them in the error text.
 */
#include "tolm_debug/debug_config.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_debug/log/log_print.h"
#include "tolm_test/temp_dir.h"

namespace tolm_debug {
namespace {

namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;
constexpr std::string_view kTarget = "tolm_debug::debug_config";

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so it can be read on return. An existing file is replaced, which lets a test write the
  // same path twice.
  std::ofstream(p) << text;
}

// A tree with an executable folder, a working directory two levels down and
// a root.
struct Tree {
  tolm_test::TestTempDir tmp;
  fs::path exe_dir() const { return tmp.path() / "bin"; }
  fs::path work() const { return tmp.path() / "work" / "run"; }
  fs::path root() const { return tmp.path() / "root"; }
  // A false flag swaps the path for an error, standing for a process that cannot learn its own
  // executable or working directory.
  DebugConfig::SearchPlaces places(bool exe_known = true, bool cwd_known = true) const {
    // The executable itself is never created, as the search uses only its parent folder. Both arms
    // are wrapped in the result type because the conditional operator needs a common type.
    return {exe_known ? tolm_base::HalvoResult<fs::path>(exe_dir() / "zel-revev")
                      : tolm_base::HalvoResult<fs::path>(HalvoError(HalvoErrorCode::NotFound, "no exe")),
            cwd_known ? tolm_base::HalvoResult<fs::path>(work())
                      : tolm_base::HalvoResult<fs::path>(HalvoError(HalvoErrorCode::NotFound, "no cwd")),
            root()};
  }
};

TEST(DebugConfigTest, SearchOrderTable) {
  // InCwd is a decoy: a file there must never be chosen, since the search looks in the parent of
  // the working directory.
  enum Place { BesideExe, ParentOfCwd, InCwd, UnderRoot };
  struct Case {
    const char* name;
    std::vector<Place> present;
    bool exe_known;
    bool cwd_known;
    std::optional<Place> chosen;
  };
  const Case cases[] = {
      {"all present: beside the executable wins", {BesideExe, ParentOfCwd, UnderRoot}, true, true, BesideExe},
      {"parent of the working dir before the root", {ParentOfCwd, UnderRoot}, true, true, ParentOfCwd},
      {"the working dir itself is not searched", {InCwd, UnderRoot}, true, true, UnderRoot},
      {"only the working dir: not found", {InCwd}, true, true, std::nullopt},
      {"nothing present", {}, true, true, std::nullopt},
      {"unknown executable and working dir", {BesideExe, UnderRoot}, false, false, UnderRoot},
      {"unknown executable only", {ParentOfCwd}, false, true, ParentOfCwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so files of an earlier case cannot be found by a later one.
    Tree t;
    auto path_of = [&](Place p) {
      switch (p) {
        case BesideExe: return t.exe_dir() / "debug.toml";
        case ParentOfCwd: return t.work().parent_path() / "debug.toml";
        case InCwd: return t.work() / "debug.toml";
        case UnderRoot: return t.root() / "etc" / "debug.toml";
      }
      return fs::path();
    };
    // Empty files are enough, because search checks only that they exist.
    for (Place p : c.present) write_file(path_of(p), "");
    fs::create_directories(t.work());

    // Declared inside the loop so that a case sees only its own messages; otherwise the checks for
    // absent errors could trip over earlier cases.
    tolm_base::log::ScopedCapture cap;
    log::ScopedPrintCapture out;
    auto found = DebugConfig::search(t.places(c.exe_known, c.cwd_known));
    if (c.chosen) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, path_of(*c.chosen));
      EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "config found: " + found->string()));
      // Compares the whole list, so a second printed line would fail the test too.
      EXPECT_EQ(out.lines(), std::vector<std::string>{"will use debug config file: " + found->string()});
    } else {
      EXPECT_FALSE(found.has_value());
      EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "config not found! now will use default config"));
    }
    // Checks both directions: the error is logged when the place is unknown and stays away when it
    // is known.
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, "get current_exe error: "), !c.exe_known);
    EXPECT_EQ(cap->contains(LogLevel::Error, kTarget, "get current_dir error: "), !c.cwd_known);
  }
}

TEST(DebugConfigTest, DirectoryNamedLikeTheFileIsChosenAndFailsToLoad) {
  Tree t;
  // The directory passes the existence check and can be opened, but reading it fails with EISDIR,
  // number 21 on Linux. The search has ended by then, so no later place is tried.
  fs::create_directories(t.exe_dir() / "debug.toml");
  tolm_base::log::ScopedCapture cap;
  log::ScopedPrintCapture out;
  DebugConfig c = DebugConfig::from_search(t.places());
  // The chosen path is kept although loading failed, so a caller can still name the file.
  ASSERT_EQ(c.config_file(), t.exe_dir() / "debug.toml");
  ASSERT_FALSE(c.outcome().ok());
  EXPECT_EQ(c.outcome().error().code(), HalvoErrorCode::IoError);
  EXPECT_EQ(c.outcome().error().msg(), "load log config failed! file=" +
                                           (t.exe_dir() / "debug.toml").string() +
                                           ", err=Is a directory (os error 21)");
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "load log config failed! file="));
  EXPECT_EQ(c.get_config("log"), nullptr);
}

TEST(DebugConfigTest, LoadOutcomes) {
  tolm_test::TestTempDir tmp;
  log::ScopedPrintCapture out;

  auto none = DebugConfig::from_file(std::nullopt);
  ASSERT_FALSE(none.outcome().ok());
  EXPECT_EQ(none.outcome().error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(none.outcome().error().msg(), "");
  EXPECT_TRUE(out.contains("config file not found!"));
  EXPECT_EQ(none.get_config("log"), nullptr);

  // The header [log.global] also creates the table log around it, which is why a lookup of log
  // alone finds a table below.
  write_file(tmp.path() / "good.toml", "[log.global]\nlevel = \"debug\"\n[report]\nhttp = \"x\"\n");
  auto good = DebugConfig::from_file(tmp.path() / "good.toml");
  ASSERT_TRUE(good.outcome().ok());
  ASSERT_NE(good.get_config("log"), nullptr);
  EXPECT_TRUE(good.get_config("log")->is_table());
  EXPECT_NE(good.get_config("report"), nullptr);
  EXPECT_EQ(good.get_config("other"), nullptr);

  write_file(tmp.path() / "empty.toml", "");
  auto empty = DebugConfig::from_file(tmp.path() / "empty.toml");
  // Parsing succeeded, so the null that follows means nothing is configured, not that loading
  // failed.
  ASSERT_TRUE(empty.outcome().ok());
  EXPECT_EQ(empty.get_config("log"), nullptr);
}

TEST(DebugConfigTest, ParseFailureNamesFileAndKeepsSecretsOut) {
  tolm_test::TestTempDir tmp;
  fs::path file = tmp.path() / "debug.toml";
  // The two addresses take different routes: dingtalk is a secret name, so its whole value goes,
  // while http keeps its host and loses only the user info and query values. The key without a
  // value breaks the parse, which is what brings the content into the message.
  write_file(file,
             "[report]\n"
             "dingtalk = \"https://robot.example/send?access_token=abc123\"\n"
             "http = \"https://user:pw@report.example/panic?sig=s3cr3t&v=2\"\n"
             "broken = \n");
  tolm_base::log::ScopedCapture cap;
  auto c = DebugConfig::from_file(file);
  ASSERT_FALSE(c.outcome().ok());
  const auto& e = c.outcome().error();
  EXPECT_EQ(e.code(), HalvoErrorCode::InvalidFormat);
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(e.msg().rfind("parse log config failed! file=" + file.string() + ", content=[report]\n", 0), 0u)
      << e.msg();
  EXPECT_NE(e.msg().find(", err="), std::string::npos);
  for (std::string_view secret : {"abc123", "pw@", "s3cr3t"}) {
    EXPECT_EQ(e.msg().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "parse log config failed! file="));

  // The reader's description quotes where it stopped: inside a token here.
  write_file(file, "[report]\ndingtalk = \"https://robot.example/send?access_token=ab\\qcd\"\n");
  auto q = DebugConfig::from_file(file);
  ASSERT_FALSE(q.outcome().ok());
  const std::string& m = q.outcome().error().msg();
  // Three searches cover the ways the token could show: the bad escape itself, both halves joined,
  // and the first half with the backslash.
  EXPECT_EQ(m.find("\\q"), std::string::npos) << m;
  EXPECT_EQ(m.find("abcd"), std::string::npos) << m;
  EXPECT_EQ(m.find("ab\\"), std::string::npos) << m;
  EXPECT_NE(m.find("(not shown)"), std::string::npos) << m;
  EXPECT_NE(m.find("(line 2, column "), std::string::npos) << m;
}

TEST(DebugConfigTest, RedactTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows mix masking by key with masking by URL. In the mysql row only u:p goes, and the host,
  // port and path stay. In the name row the key part is just name, so the word token inside the
  // string hides nothing. The row with three lines shows that masking one line leaves its
  // neighbours unchanged.
  const Case cases[] = {
      {"level = \"debug\"", "level = \"debug\""},
      {"dingtalk = \"https://h/x?access_token=abc\"", "dingtalk = \"***\""},
      {"zel_key = \"5Kabc\"", "zel_key = \"***\""},
      {"password=\"p\"", "password= \"***\""},
      {"http = \"https://h/p?a=1&b=2#f\"", "http = \"https://h/p?a=***&b=***#f\""},
      {"http = \"mysql://u:p@db:3306/x\"", "http = \"mysql://***@db:3306/x\""},
      {"name = \"a = token\"", "name = \"a = token\""},
      {"[report]\nsecret = 1\nx = 2", "[report]\nsecret = \"***\"\nx = 2"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_config_text(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tolm_debug
