/*
 * Checks which local paths the debug transfer commands accept, how a file becomes a chunk id or an
 * encoded file object, and how a download is waited for. confine turns a path text into a path
 * inside the debug folder; chunk_of_file and file_of read such a path through the folder and
 * return either their result or the reply text of the failure. The parser tests send whole command
 * lines to a test stack whose debug folder is a temporary one. The waiting test replaces time and
 * the download with a hand-moved clock and a table of states, so half an hour passes without a
 * real wait.
 */
#include "debug/transfer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolm_yro_testing/tcp_test_util.h"
#include "tolm_yro_testing/test_util.h"
#include "tolm_yro_testing/test_stack.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/debug/command.h"
#include "tolm_yro/debug/stub.h"
#include "tolm_yro/ndn/download/download_task.h"
#include "tolm_yro/sn/device_cache.h"

namespace tolm_yro::debug {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolm_base::HalvoErrorCode;

// The content depends on position and seed: seed 7 starts 7, 138, 13. Files of one length but
// different seeds therefore have different chunk ids, and n = 0 still creates the file, empty.
void write_bytes(const fs::path& p, size_t n, uint8_t seed = 7) {
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
  // This form of file_size throws when the file is missing, so a test stops here instead of
  // comparing against empty content.
  std::vector<uint8_t> out(fs::file_size(p));
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

// A debug folder and a folder beside it, with a way out of the first
// through a symlink and one that resolves nowhere.
struct Folders {
  // Must stay the first member: the two paths below are derived from it during construction.
  tolm_test::TestTempDir tmp;
  fs::path debug = tmp.path() / "debug";
  fs::path outside = tmp.path() / "outside";
  Folders() {
    fs::create_directories(debug / "sub");
    fs::create_directories(outside);
    write_bytes(debug / "file", 3);
    // The same name exists on both sides, so a refusal of out/file is due to where it leads and
    // not to a missing file.
    write_bytes(outside / "file", 3);
    fs::create_directory_symlink(outside, debug / "out");
    // The target is never created. A check that only asks whether the path exists would see
    // nothing here, while creating a file through the link would place it outside the folder.
    fs::create_symlink(outside / "none", debug / "dangle");
  }
};

TEST(DebugPathTest, OnlyPathsInsideTheDebugFolderAreTaken) {
  Folders f;
  struct Case {
    std::string path;
    bool taken;
  };
  // A file that does not exist yet is taken, since a download has to name its destination. A ".."
  // is refused even where it would resolve inside, as in sub/../file. The last case names a
  // sibling, debugx/file, which a plain comparison of leading text would accept. A relative name
  // and the folder itself are refused too.
  const std::vector<Case> cases{
      {(f.debug / "file").string(), true},
      {(f.debug / "new").string(), true},
      {(f.debug / "sub" / "new").string(), true},
      {(f.debug / "sub/../file").string(), false},
      {(f.debug / "..").string(), false},
      {(f.outside / "file").string(), false},
      {"/etc/passwd", false},
      {(f.debug / "out" / "file").string(), false},
      {(f.debug / "out" / "new").string(), false},
      {(f.debug / "dangle").string(), false},
      {"file", false},
      {f.debug.string(), false},
      {f.debug.string() + "/", false},
      {f.debug.string() + "x/file", false},
  };
  for (const auto& c : cases) {
    auto r = transfer::confine(f.debug, c.path);
    EXPECT_EQ(r.ok(), c.taken) << c.path << (r.ok() ? "" : " " + r.error().to_string());
    if (!r.ok()) {
      EXPECT_EQ(r.error().code(), HalvoErrorCode::PermissionDenied) << c.path;
    }
  }
  EXPECT_EQ(*transfer::confine(f.debug, (f.debug / "sub" / "new").string()), f.debug / "sub" / "new");
  // A folder given with a trailing slash or through a symlink is the same.
  EXPECT_TRUE(transfer::confine(f.debug.string() + "/", (f.debug / "file").string()).ok());
  // Texts that cannot be a path at all get InvalidParam, apart from the PermissionDenied of a path
  // that leads to the wrong place.
  EXPECT_EQ(transfer::confine(f.debug, "").error().code(), HalvoErrorCode::InvalidParam);
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would end
  // after "a" and test nothing.
  EXPECT_EQ(transfer::confine(f.debug, std::string("a\0b", 3)).error().code(), HalvoErrorCode::InvalidParam);
}

// What confine took is read through the folder's own descriptor: a
// component swapped for a symlink out of the folder after the check leads
// nowhere, for put_chunk and put_file alike; a symlink that stays inside
// and was resolved by the check still reads.
TEST(DebugPathTest, AFolderSwappedForASymlinkAfterTheCheckIsNotFollowed) {
  Folders f;
  write_bytes(f.debug / "sub" / "file", 5, 1);
  // A readable file of the same name waits behind the link to come, so following it would succeed
  // and yield a chunk id rather than fail for some other reason.
  write_bytes(f.outside / "file", 5, 2);
  // Has to run before the rename: the path it returns is the one that goes stale.
  auto real = transfer::confine(f.debug, (f.debug / "sub" / "file").string());
  ASSERT_TRUE(real.ok());
  // The real folder lives on as was-sub, which frees the name sub for the link and keeps the file
  // for the second half of the test.
  fs::rename(f.debug / "sub", f.debug / "was-sub");
  fs::create_directory_symlink(f.outside, f.debug / "sub");
  auto opened = transfer::open_confined(f.debug, *real);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), HalvoErrorCode::PermissionDenied);
  auto chunk = transfer::chunk_of_file(real->string(), f.debug, *real, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<std::string>(chunk));
  EXPECT_TRUE(std::get<std::string>(chunk).starts_with("open file err: err: (PermissionDenied, "))
      << std::get<std::string>(chunk);
  auto file = transfer::file_of(f.debug, *real);
  ASSERT_TRUE(std::holds_alternative<std::string>(file));
  EXPECT_TRUE(std::get<std::string>(file).starts_with("open file err: err: (PermissionDenied, "));

  fs::create_symlink(f.debug / "was-sub" / "file", f.debug / "inside");
  // The result names was-sub/file itself, so no link is left in the path when it is opened.
  auto resolved = transfer::confine(f.debug, (f.debug / "inside").string());
  ASSERT_TRUE(resolved.ok());
  // The file read is the one in the third argument; the first is only the text the user gave, here
  // not even a path in the folder.
  auto inside = transfer::chunk_of_file("inside", f.debug, *resolved, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<tolm_base::ChunkId>(inside));
  EXPECT_EQ(std::get<tolm_base::ChunkId>(inside), *tolm_base::ChunkId::calculate(read_bytes(f.debug / "was-sub" / "file")));
}

class DebugTransferParseTest : public ::testing::Test {
 protected:
  stack::YroStackConfig config() const {
    stack::YroStackConfig c;
    c.debug_folder = f_.debug.string();
    return c;
  }
  // For command lines that must be refused. If one parses after all, the test is marked failed and
  // an empty text returned, so the caller's comparisons still run without reading the wrong
  // alternative.
  std::string reply(const std::string& text) {
    auto p = io_.run(DebugCommand::parse(t_.stack, text));
    EXPECT_TRUE(std::holds_alternative<std::string>(p)) << text;
    return std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : std::string();
  }

  // f_ must be declared before t_: config() runs while t_ is being initialised and reads f_.debug.
  // On the way down the stack goes first, then the folder.
  Folders f_;
  tolm_yro::test::IoThreads io_;
  stack::test::TestStack t_ = stack::test::make_test_stack(protocol::test::secp_identity(), {}, config());
};

TEST_F(DebugTransferParseTest, LocalPathsAndDescriptionFilesOutsideTheFolderAreRefused) {
  const auto& peer = protocol::test::secp_identity2();
  // With the peer known and a well-formed chunk id below, the path is the one thing left to refuse
  // in the get_chunk line.
  t_.stack->device_cache().add(peer.id, peer.device);
  const std::string chunk = tolm_base::ChunkId::calculate(std::vector<uint8_t>{1})->to_string();
  for (const std::string& path : {(f_.outside / "file").string(), (f_.debug / "out" / "file").string(),
                                 (f_.debug / "sub/../file").string()}) {
    for (const std::string& text : {"x put_chunk " + path, "x put_file " + path,
                                   "x get_chunk " + peer.id.to_string() + " 5 " + chunk + " " + path}) {
      const std::string r = reply(text);
      // The reply repeats the path as typed. Only the beginning is compared, so the detail of the
      // error may change.
      EXPECT_EQ(r.rfind("invalid local_path " + path + ": err: (PermissionDenied, ", 0), 0u) << r;
      EXPECT_TRUE(r.ends_with("\r\n")) << r;
    }
    // A description file is read rather than transferred, but its path is confined in the same
    // way; only the wording of the reply differs.
    const std::string desc = reply("x nc " + path + " 84");
    EXPECT_EQ(desc.rfind("load remote desc " + path + " failed for err: (PermissionDenied, ", 0), 0u) << desc;
  }
}

TEST(DebugPutChunkTest, TheFileCasesOfPutChunk) {
  Folders f;
  write_bytes(f.debug / "empty", 0);
  // 5000000 / 1048576 is 4.77, which the finish text further down cuts to 4 MB. Its speed uses
  // decimal units: 40000000 bits in 2000 ms are 20.0 Mbps.
  write_bytes(f.debug / "five", 5000000);
  write_bytes(f.debug / "big", 1001);
  const std::string missing = (f.debug / "missing").string();
  struct Case {
    std::string name;
    uint64_t max_len;
    std::string reply;  // none: a chunk id
  };
  // The limit is inclusive: 1001 bytes fail under a limit of 1000 and pass under 1001. The folder
  // sub can be opened, so it fails only when read.
  const std::vector<Case> cases{
      {"missing", 1 << 30, "file not exists: " + missing + "\r\n"},
      {"empty", 1 << 30, "file size is zero\r\n"},
      {"sub", 1 << 30, "read file err: Is a directory\r\n"},
      {"five", 1 << 30, ""},
      {"big", 1000, "put chunk err: err: (OutOfLimit, put_chunk/local_path error: 1001 bytes, a chunk holds at most "
                    "1000, None)\r\n"},
      {"big", 1001, ""},
  };
  for (const auto& c : cases) {
    const fs::path p = f.debug / c.name;
    auto got = transfer::chunk_of_file(p.string(), f.debug, p, c.max_len);
    if (!c.reply.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
      EXPECT_EQ(std::get<std::string>(got), c.reply) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<tolm_base::ChunkId>(got)) << c.name;
    EXPECT_EQ(std::get<tolm_base::ChunkId>(got), *tolm_base::ChunkId::calculate(read_bytes(p))) << c.name;
  }
  // The size line of get_chunk for that 5000000-byte chunk; a cost of
  // zero shows no speed.
  EXPECT_EQ(transfer::chunk_finish_text(5000000, 2000),
            "download chunk finish.\r\nsize: 4 MB\r\ncost: 2.0 s\r\nspeed: 20.0 Mbps\r\n");
  EXPECT_EQ(transfer::chunk_finish_text(5000000, 0),
            "download chunk finish.\r\nsize: 4 MB\r\ncost: 0.0 s\r\nspeed: 0.0 Mbps\r\n");
  EXPECT_EQ(DebugStub::local_file_len((f.debug / "five").string()), 5000000u);
  // A missing file also gives 0, so this length alone does not tell it from an empty one.
  EXPECT_EQ(DebugStub::local_file_len(missing), 0u);
}

TEST_F(DebugTransferParseTest, PutFileCutsTenMebibyteChunksAndItsFileIdIsWhatGetFileTakes) {
  namespace raw = tolm_base::codec::raw;
  const auto& peer = protocol::test::secp_identity2();
  t_.stack->device_cache().add(peer.id, peer.device);
  struct Case {
    uint64_t len;
    std::vector<uint32_t> chunks;
  };
  // 10485760 is 10 x 1048576. A file of exactly that length is one chunk with no empty one after
  // it, and a byte more starts a second chunk of length 1. An empty file is allowed here, unlike
  // in put_chunk, and has no chunks.
  const std::vector<Case> cases{
      {0, {}},
      {1, {1}},
      {10485760, {10485760}},
      {10485761, {10485760, 1}},
  };
  for (const auto& c : cases) {
    const fs::path p = f_.debug / ("f" + std::to_string(c.len));
    write_bytes(p, c.len);
    auto got = transfer::file_of(f_.debug, p);
    // The message is evaluated only when the assertion fails, which is when the variant does hold
    // a string.
    ASSERT_TRUE(std::holds_alternative<transfer::FileOfPath>(got)) << std::get<std::string>(got);
    const auto& [file, encoded] = std::get<transfer::FileOfPath>(got);
    const auto bytes = read_bytes(p);
    EXPECT_EQ(file.desc.desc_content.len, c.len);
    EXPECT_EQ(file.desc.desc_content.hash, tolm_base::hash_data(bytes));
    // The owner is present but holds the default id, which is not the same as having no owner.
    EXPECT_EQ(file.desc.owner, std::optional<tolm_base::ObjectId>(tolm_base::ObjectId()));
    const auto* list = file.body->content.chunk_list.inner_chunk_list();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), c.chunks.size()) << c.len;
    // Start of the current chunk in the file. For 10485761 bytes the parts are [0, 10485760) and
    // [10485760, 10485761), so the chunks must cover the file in order and without gaps.
    uint64_t at = 0;
    for (size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ((*list)[i].len(), c.chunks[i]);
      const std::vector<uint8_t> part(bytes.begin() + static_cast<long>(at),
                                      bytes.begin() + static_cast<long>(at + c.chunks[i]));
      EXPECT_EQ((*list)[i], *tolm_base::ChunkId::calculate(part));
      at += c.chunks[i];
    }
    EXPECT_EQ(encoded, *raw::to_vec(file));
    // Lower-case hex of the encoded File, which get_file decodes to it.
    const std::string id = transfer::file_id_text(encoded);
    EXPECT_EQ(id.size(), encoded.size() * 2);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto parsed = io_.run(DebugCommand::parse(
        t_.stack, "x get_file " + peer.id.to_string() + " 5 " + id + " " + (f_.debug / "copy").string()));
    ASSERT_TRUE(std::holds_alternative<DebugCommand>(parsed)) << std::get<std::string>(parsed);
    const auto& get = std::get<DebugCommand::GetFile>(std::get<DebugCommand>(parsed).value);
    // Compared by encoding, so a field lost on the way through the hex text would show.
    EXPECT_EQ(*raw::to_vec(get.file), encoded);
    // Keeps at most one of the large files on disk at a time.
    fs::remove(p);
  }
}

// A download whose state a table gives, reading after reading (past the
// last one the last holds).
class TableTask final : public ndn::download::DownloadTask {
 public:
  // Needs at least one state, as state() picks index min(readings, size) - 1.
  explicit TableTask(std::vector<ndn::download::DownloadTaskState> states) : states_(std::move(states)) {}
  // Counts the polls of the waiting loop; mutable because state() is const.
  mutable size_t readings = 0;
  std::shared_ptr<ndn::download::DownloadContext> context() const override { return nullptr; }
  std::shared_ptr<DownloadTask> clone_as_task() override { return nullptr; }
  ndn::download::DownloadTaskState state() const override {
    ++readings;
    // The count has already gone up, so the first reading takes index 0. With two states, the
    // third reading takes min(3, 2) - 1 = 1, the last one again.
    return states_[std::min(readings, states_.size()) - 1];
  }
  uint32_t calc_speed(uint64_t) override { return 0; }
  // Stays 0 even in the cases with a speed, so the wait has to take the speed from the state it
  // reads.
  uint32_t cur_speed() const override { return 0; }
  uint32_t history_speed() const override { return 0; }
  uint32_t on_drain(uint32_t) override { return 0; }

 private:
  std::vector<ndn::download::DownloadTaskState> states_;
};

TEST(DebugWaitDownloadTest, WaitsOnTheStacksClock) {
  using State = ndn::download::DownloadTaskState;
  struct Case {
    std::string name;
    uint32_t timeout;
    std::vector<State> states;
    std::string reply;  // empty: finished
    size_t readings;
  };
  const State idle = State::downloading(0, 0);
  const State moving = State::downloading(100, 10);
  const State paused{State::Tag::Paused, 0, 0, {}};
  // Until a speed is seen the wait ends after 1800 readings, whatever the timeout. From then on
  // the timeout counts readings without speed: two idle, one moving and five idle make 8. With
  // timeout 0 the first moving reading already ends it. Paused readings are left out: one moving,
  // three paused and two idle make 6 for a timeout of 2.
  const std::vector<Case> cases{
      {"never a speed, short timeout", 5, {idle}, "download timeout\r\n", 1800},
      {"never a speed, long timeout", 100000, {idle}, "download timeout\r\n", 1800},
      {"a speed then a stall", 5, {idle, idle, moving, idle}, "download timeout\r\n", 3 + 5},
      {"a speed with timeout 0", 0, {idle, moving}, "download timeout\r\n", 2},
      {"paused readings count for nothing", 2, {moving, paused, paused, paused, idle}, "download timeout\r\n", 6},
      {"not found", 5, {idle, State::error(HalvoErrorCode::NotFound)}, "download err, code: NotFound\r\n", 2},
      {"finished", 5, {idle, moving, State::finished()}, "", 3},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<types::ManualScheduler>(stack::test::kTestStart);
    auto task = std::make_shared<TableTask>(c.states);
    boost::asio::io_context io;
    std::optional<CommandOutcome> got;
    // This only queues the coroutine; its first reading happens in the first poll below, with the
    // clock still at start.
    boost::asio::co_spawn(io, DebugStub::wait_download(clock, task, c.timeout),
                          [&](std::exception_ptr, CommandOutcome o) { got = std::move(o); });
    const uint64_t start = clock->now();
    // Each round runs what is ready, then moves the clock one second so that the next wait falls
    // due. The bound lies well above the 1800 rounds of the longest case, so a wait that never
    // ends fails the test instead of hanging it.
    for (int i = 0; i < 5000 && !got; ++i) {
      // A context that ran out of work is stopped, and poll would then run nothing until it is
      // restarted.
      io.restart();
      io.poll();
      // The clock stands still once the outcome is there. The first reading costs no time, so 1800
      // readings take 1799 seconds.
      if (!got) clock->advance(1s);
    }
    ASSERT_TRUE(got) << c.name;
    // A finished download has no outcome text, which matches the empty reply in the table.
    EXPECT_EQ(got->value_or(""), c.reply) << c.name;
    EXPECT_EQ(task->readings, c.readings) << c.name;
    // A reading a second.
    EXPECT_EQ(clock->now() - start, (c.readings - 1) * 1000000ull) << c.name;
  }
}

}  // namespace
}  // namespace tolm_yro::debug
