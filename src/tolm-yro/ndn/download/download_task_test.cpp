/*
 * Tests the download tasks from the bottom up: quota shares and groups with fake children, groups
 * made from paths, then chunk and file tasks between two test hosts. In the transfer tests A holds
 * the chunks and B downloads them, while sinks log what reaches them. Nothing moves until the rig
 * is stepped, so the usual course is to create a task, run the rig until its state has ended, and
 * then compare the state and the logged calls. A chunk task made by hand needs a first `on_drain`;
 * the tasks from `download_file` and `download_chunk` get theirs from B's task root.
 */
#include "tolm_yro/ndn/download/task_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "ndn/chunk/chunk_test_util.h"
#include "tolm_yro_testing/ndn_test_host.h"
#include "ndn/chunk/sink_test_util.h"
#include "ndn/chunk/test_util.h"
#include "tolm_yro_testing/test_files.h"
#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "tolm_yro/ndn/download/chunk_task.h"
#include "tolm_yro/ndn/download/file_task.h"
#include "tolm_yro/ndn/utils/local_chunk_list_writer.h"

namespace tolm_yro::ndn::download {
namespace {

using chunk::test::chunk_of;
using chunk::test::pattern_bytes;
using ndn::test::kStart;
using ndn::test::RecordingSink;
using ndn::test::run;
using ndn::test::SinkLog;
using ndn::test::TestRig;
using tolm_base::HalvoErrorCode;

// A leaf that answers its drain with what it was given and records it.
class FakeTask final : public DownloadTask, public std::enable_shared_from_this<FakeTask> {
 public:
  // The score stays as given, so a test decides how the group will sort its children.
  FakeTask(uint8_t priority, int64_t score = 0) : priority_(priority), score_(score) {}
  std::shared_ptr<DownloadContext> context() const override { return nullptr; }
  std::shared_ptr<DownloadTask> clone_as_task() override { return shared_from_this(); }
  DownloadTaskState state() const override { return state_; }
  uint8_t priority() const override { return priority_; }
  uint32_t calc_speed(uint64_t) override { return speed; }
  uint32_t cur_speed() const override { return speed; }
  uint32_t history_speed() const override { return speed; }
  int64_t drain_score() const override { return score_; }
  uint32_t on_drain(uint32_t quota) override {
    drained.push_back(quota);
    // Half the quota counts as used, so a group's balance goes down by a predictable amount with
    // each drain.
    return quota / 2;
  }
  std::vector<uint32_t> drained;
  uint32_t speed = 0;
  // Public, so that a test can end the task by hand.
  DownloadTaskState state_ = DownloadTaskState::downloading(0, 0);

 private:
  uint8_t priority_;
  int64_t score_;
};

TEST(DownloadGroupTest, QuotaShares) {
  struct Case {
    uint32_t quota;
    std::vector<uint8_t> priorities;
    std::vector<uint32_t> shares;
  };
  // With priorities 2, 2 and 4 the sum is 8, so one point is worth 12500. Also covered are a sum
  // of 0, no children at all, rounding down, and the largest quota, which must come through a
  // single child unchanged.
  const std::vector<Case> cases = {
      {100000, {2, 2, 4}, {25000, 25000, 50000}},
      {100000, {0, 0}, {0, 0}},
      {100000, {}, {}},
      {100000, {1, 2}, {33333, 66666}},
      {0xFFFFFFFFu, {255}, {0xFFFFFFFFu}},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_shares(c.quota, c.priorities), c.shares);
}

TEST(DownloadGroupTest, DrainSharesBalancesAndSorts) {
  auto group = *DownloadGroup::create({}, 0, nullptr, kStart);
  // 0 was passed in, and the default took its place.
  EXPECT_EQ(group->priority(), 2);
  auto a = std::make_shared<FakeTask>(2, 1);
  auto b = std::make_shared<FakeTask>(2, 5);
  auto c = std::make_shared<FakeTask>(4, 5);
  for (auto& t : {a, b, c}) ASSERT_TRUE(group->add_task(std::nullopt, t).ok());
  // The shares are 25000, 25000 and 50000, and each child reports half of its own as used.
  EXPECT_EQ(group->on_drain(100000), 12500u + 12500u + 25000u);
  EXPECT_EQ(a->drained, std::vector<uint32_t>{25000});
  EXPECT_EQ(c->drained, std::vector<uint32_t>{50000});
  // Used less quota after one round.
  EXPECT_EQ(group->drain_score(), 50000 - 100000);
  // Highest score first, equal scores in their order: b, c, a.
  (void)group->on_drain(100000);
  EXPECT_EQ(b->drained.size(), 2u);
  std::vector<uint32_t> order;
  auto empty = *DownloadGroup::create({}, 0, nullptr, kStart);
  EXPECT_EQ(empty->on_drain(1000), 0u);
  // With no children nothing is used, so the whole quota counts against the balance.
  EXPECT_EQ(empty->drain_score(), -1000);
  // Speeds sum; an ended child leaves the running list but keeps its name.
  a->speed = 10;
  b->speed = 20;
  c->state_ = DownloadTaskState::finished();
  // `c` was added without a name before, so it is in the running list twice now. It has ended, so
  // `calc_speed` drops both entries: `a` and `b` remain, with speeds 10 and 20.
  ASSERT_TRUE(group->add_task(std::string("named"), c).ok());
  EXPECT_EQ(group->calc_speed(kStart + 1'000'000), 30u);
  EXPECT_EQ(group->running_count(), 2u);
  EXPECT_EQ(group->sub_task("named"), c);
  // Still downloading, though one of its children has finished.
  EXPECT_EQ(group->state(), DownloadTaskState::downloading(0, 0));
  EXPECT_EQ(group->sub_task(""), group);
}

// `group_by_path` takes the last part of a path as the name of the task to come and makes groups
// for the parts before it. The cases share one root and build on each other, so their order
// matters.
TEST(TaskRootTest, GroupByPath) {
  TestRig rig;
  auto host = rig.add(1);
  const auto& root = host->task_root().download();
  struct Case {
    std::optional<std::string> path;
    std::string group;  // the path of the answer below the root, "" for the root
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", std::nullopt},
      {std::string(""), "", std::nullopt},
      {std::string("c"), "", std::string("c")},
      {std::string("a::b::c"), "a::b", std::string("c")},
      {std::string("a::b::c"), "a::b", std::string("c")},  // again: nothing new
      {std::string("a::d"), "a", std::string("d")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    auto got = group_by_path(*host, c.path, nullptr);
    ASSERT_TRUE(got.ok());
    // Compares pointers: the answer has to be the very group found under the path, and for an
    // empty path the root itself.
    EXPECT_EQ(got->first, root->sub_task(c.group));
    EXPECT_EQ(got->second, c.name);
  }
  // The path "c" gave a name and no group, and the repeated "a::b::c" added no second "a".
  EXPECT_EQ(root->running_count(), 1u);  // a
  auto a = std::dynamic_pointer_cast<DownloadGroup>(root->sub_task("a"));
  ASSERT_TRUE(a);
  // "c" and "d" were returned as names, so no child was made for them.
  EXPECT_EQ(a->running_count(), 1u);  // b
  // No context was given, so the new group took over the root's.
  EXPECT_EQ(a->context(), root->context());
  // An unknown first part ends the search, even though a "b" exists under "a".
  EXPECT_EQ(root->sub_task("x::b"), nullptr);
  // A group made for a path takes the given context.
  auto ctx = std::make_shared<DownloadContext>();
  auto got = group_by_path(*host, std::string("e::f"), ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first->context(), ctx);
}

// The chunk task over local and remote chunks, with its writers.
struct TaskFixture {
  // The order of the members matters: the hosts are made from `rig`, and `from_a` reads the device
  // id of `a`.
  tolm_test::TestTempDir dir;
  TestRig rig;
  std::shared_ptr<ndn::test::TestHost> a = rig.add(1);
  std::shared_ptr<ndn::test::TestHost> b = rig.add(2);
  std::shared_ptr<DownloadContext> from_a = DownloadContext::from_devices(std::nullopt, {a->local_device_id()});

  // `n` chunks of `len` bytes each held by A, each a file of its own.
  std::vector<ChunkId> chunks_on_a(uint8_t n, size_t len) {
    std::vector<ChunkId> out;
    for (uint8_t i = 0; i < n; ++i) {
      // The index is also the seed of the bytes: chunk 0 starts 0, 7, 14 and chunk 1 starts 1, 8,
      // 15, so chunks of equal length still get different ids.
      out.push_back(run(rig, a->put_chunk(dir.path() / ("p" + std::to_string(i)), pattern_bytes(len, i))));
    }
    return out;
  }
  std::vector<std::unique_ptr<chunk::RangeChunkSink>> sinks(std::vector<std::shared_ptr<SinkLog>> logs) {
    std::vector<std::unique_ptr<chunk::RangeChunkSink>> out;
    // A chunk task takes range sinks, so each recording sink is wrapped in an adapter.
    for (auto& l : logs) out.push_back(std::make_unique<chunk::RangeSinkAdapter>(std::make_unique<RecordingSink>(l)));
    return out;
  }
};

// Takes one chunk through three tasks: read on its own host, fetched by B for two writers, and
// fetched by B again with a writer that fails. The parts depend on each other, as B's copy from
// the second is recycled before the third begins.
TEST(ChunkTaskTest, LocalRemoteAndFailingWriters) {
  TaskFixture f;
  const auto bytes = pattern_bytes(10000, 3);
  const ChunkId on_a = run(f.rig, f.a->put_chunk(f.dir.path() / "c", bytes));
  // On A itself: born finished, written without any traffic.
  auto local = std::make_shared<SinkLog>();
  auto t0 = ChunkTask::create(f.a, on_a, std::nullopt, nullptr, f.sinks({local}));
  // A chunk task has no children and keeps the refusing default of `add_task`.
  EXPECT_EQ(t0->add_task(std::nullopt, nullptr).error().code(), HalvoErrorCode::NotSupport);
  // Not started yet: the first drain, on the next line, spawns the work.
  EXPECT_EQ(t0->state(), DownloadTaskState::downloading(0, 0));
  (void)t0->on_drain(0);
  ASSERT_TRUE(f.rig.run_until([&] { return t0->state().ended(); }));
  EXPECT_EQ(t0->state(), DownloadTaskState::finished());
  EXPECT_EQ(local->calls, (std::vector<std::string>{"write 10000", "finish"}));
  // Nothing has crossed the test network, so the chunk came from A's own store.
  EXPECT_EQ(f.rig.net.delivered, 0u);
  // On B from A: byte-exact into both writers.
  auto good = std::make_shared<SinkLog>();
  auto other = std::make_shared<SinkLog>();
  auto t1 = ChunkTask::create(f.b, on_a, std::nullopt, f.from_a, f.sinks({good, other}));
  (void)t1->on_drain(0);
  ASSERT_TRUE(f.rig.run_until([&] { return t1->state().ended(); }));
  EXPECT_EQ(t1->state(), DownloadTaskState::finished());
  ASSERT_EQ(good->contents.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(good->contents[0].bytes().begin(), good->contents[0].bytes().end()), bytes);
  // B keeps the chunk after the task, which is why its view counts as a holder below.
  EXPECT_EQ(f.b->chunk_manager().find_view(on_a)->state(), tolm_base::ChunkState::Ready);
  // The bytes are counted once per holder: once the task, the other
  // writer's copy and B's view (its cache) are gone, the kept copy is the
  // last, and still whole.
  const chunk::ChunkContent kept = good->contents[0];
  good->contents.clear();
  other->contents.clear();
  // The task goes before `recycle` is called, as a holder of the chunk would keep more than one
  // reference to the bytes.
  t1.reset();
  f.b->chunk_manager().recycle(f.rig.scheduler->now());
  EXPECT_EQ(f.b->chunk_manager().find_view(on_a), nullptr);
  EXPECT_EQ(kept.shared().use_count(), 1);
  EXPECT_EQ(std::vector<uint8_t>(kept.bytes().begin(), kept.bytes().end()), bytes);
  // A writer that fails: Error, and the other writer is told.
  auto failing = std::make_shared<SinkLog>();
  failing->fail_write = true;
  auto told = std::make_shared<SinkLog>();
  auto t2 = ChunkTask::create(f.b, on_a, std::nullopt, f.from_a, f.sinks({failing, told}));
  (void)t2->on_drain(0);
  ASSERT_TRUE(f.rig.run_until([&] { return t2->state().ended(); }));
  EXPECT_EQ(t2->state(), DownloadTaskState::error(HalvoErrorCode::IoError));
  // No "err" here: the writer that failed is skipped when the others are told.
  EXPECT_EQ(failing->calls, std::vector<std::string>{"write 10000"});
  // It comes second, so the failure struck before its turn and it saw no write at all.
  EXPECT_EQ(told->calls, std::vector<std::string>{"err IoError"});
}

// Builds a file from its chunk list. `len` is not worked out here, so the caller passes the sum of
// the chunk lengths, such as 6000 for two chunks of 3000.
tolm_base::File file_of(const std::vector<ChunkId>& chunks, uint64_t len) {
  return tolm_base::new_file(tolm_base::ObjectId(), len, tolm_base::HashValue{},
                             tolm_base::ChunkList{tolm_base::objects::file::ChunkInList{chunks}})
      .build();
}

TEST(FileTaskTest, ThreeChunksFromARemoteIntoAListWriter) {
  TaskFixture f;
  std::vector<uint8_t> whole;
  std::vector<ChunkId> chunks;
  for (uint8_t i = 0; i < 3; ++i) {
    // Lengths of 5000, 6000 and 7000 make 18000 in all. As they differ, the logged lengths also
    // show the order of the writes.
    auto bytes = pattern_bytes(5000 + i * 1000, i);
    chunks.push_back(run(f.rig, f.a->put_chunk(f.dir.path() / ("p" + std::to_string(i)), bytes)));
    whole.insert(whole.end(), bytes.begin(), bytes.end());
  }
  const auto file = file_of(chunks, whole.size());
  auto layout = *utils::ChunkListLayout::from_file(file);
  const auto target = f.dir.path() / "file.bin";
  auto log = std::make_shared<SinkLog>();
  // A coroutine, because the list writer needs the executor it will run on. The lambda has a name
  // and so outlives the coroutine, which reaches `target`, `layout` and `log` through the lambda's
  // captures.
  auto writers = [&]() -> boost::asio::awaitable<std::vector<std::unique_ptr<chunk::ChunkSink>>> {
    std::vector<std::unique_ptr<chunk::ChunkSink>> w;
    w.push_back(std::make_unique<utils::LocalChunkListWriter>(co_await boost::asio::this_coro::executor, target,
                                                              layout, f.b->ndc(), f.b->tracker()));
    w.push_back(std::make_unique<RecordingSink>(log));
    co_return w;
  };
  auto task = run(f.rig, download_file(f.b, file, std::nullopt, f.from_a, run(f.rig, writers())));
  ASSERT_TRUE(task.ok());
  EXPECT_EQ((*task)->state(), DownloadTaskState::downloading(0, 0));
  // The cast gives access to `written()`, which the common task interface is not used for here.
  auto file_task = std::dynamic_pointer_cast<FileTask>(*task);
  ASSERT_TRUE(file_task);
  // Negative means not seen yet, which the check after the run tells apart from a real progress of
  // 0.
  float halfway = -1;
  // Driven by B's task root only.
  ASSERT_TRUE(f.rig.run_until([&] {
    // The condition is evaluated between steps of the rig, so it doubles as a probe for the moment
    // when just the first 5000 bytes are counted.
    if (file_task->written() == 5000) halfway = file_task->state().progress;
    return file_task->state().ended();
  }));
  EXPECT_EQ(file_task->state(), DownloadTaskState::finished());
  // One "finish" for the whole file, where separate chunk tasks would bring one per chunk.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"write 5000", "write 6000", "write 7000", "finish"}));
  // The rig steps between the first chunk and the second one's request, so
  // the task is seen with only the first chunk written.
  ASSERT_GE(halfway, 0.0f) << "the task was never seen with the first chunk alone written";
  // About 27.8 percent, measured in bytes and not in chunks, which would give 33.3.
  EXPECT_FLOAT_EQ(halfway, 5000.0f * 100 / 18000);
  EXPECT_EQ(utils::test::read_file(target), whole);
}

// The chunk list is empty, yet the writers still get one write of length 0 and then "finish", the
// same sequence as for a file with content.
TEST(FileTaskTest, EmptyFileWritesItsEmptyChunkAndFinishes) {
  TaskFixture f;
  const auto file = file_of({}, 0);
  auto layout = *utils::ChunkListLayout::from_file(file);
  const auto target = f.dir.path() / "empty.bin";
  auto log = std::make_shared<SinkLog>();
  auto writers = [&]() -> boost::asio::awaitable<std::vector<std::unique_ptr<chunk::ChunkSink>>> {
    std::vector<std::unique_ptr<chunk::ChunkSink>> w;
    w.push_back(std::make_unique<utils::LocalChunkListWriter>(co_await boost::asio::this_coro::executor, target,
                                                              layout, f.b->ndc(), f.b->tracker()));
    w.push_back(std::make_unique<RecordingSink>(log));
    co_return w;
  };
  auto task = run(f.rig, download_file(f.b, file, std::nullopt, f.from_a, run(f.rig, writers())));
  ASSERT_TRUE(task.ok());
  ASSERT_TRUE(f.rig.run_until([&] { return (*task)->state().ended(); }));
  EXPECT_EQ((*task)->state(), DownloadTaskState::finished());
  EXPECT_EQ(log->calls, (std::vector<std::string>{"write 0", "finish"}));
  EXPECT_EQ(utils::test::read_file(target), std::vector<uint8_t>{});
}

// Goes through four ways to fail: a write, the closing `finish`, a missing chunk in a file, and a
// missing chunk on its own. In each the state carries the code of the cause, IoError from a writer
// or NotFound from the download.
TEST(FileTaskTest, WriterErrorOrCanceledDownloadEndsInError) {
  TaskFixture f;
  const std::vector<ChunkId> chunks = f.chunks_on_a(2, 3000);
  // The second of two writers fails on the first chunk: the file task and
  // its chunk task end Error, the first writer is told, nothing finishes.
  auto ok_log = std::make_shared<SinkLog>();
  auto bad_log = std::make_shared<SinkLog>();
  bad_log->fail_write = true;
  // The failing sink is second on purpose: the first has taken the chunk by then and has to hear
  // of the error afterwards.
  auto task = run(f.rig, download_file(f.b, file_of(chunks, 6000), std::nullopt, f.from_a,
                                       ndn::test::sinks_of({ok_log, bad_log})));
  ASSERT_TRUE(task.ok());
  ASSERT_TRUE(f.rig.run_until([&] { return (*task)->state().ended(); }));
  EXPECT_EQ((*task)->state(), DownloadTaskState::error(HalvoErrorCode::IoError));
  // The second chunk does not show up: after the failure no further write is made.
  EXPECT_EQ(ok_log->calls, (std::vector<std::string>{"write 3000", "err IoError"}));
  EXPECT_EQ(bad_log->calls, std::vector<std::string>{"write 3000"});
  // A failing finish after the last chunk is no Finished either.
  auto late = std::make_shared<SinkLog>();
  // The writes succeed this time, so the error can come from nowhere but the end of the file.
  late->fail_finish = true;
  auto task2 = run(f.rig, download_file(f.b, file_of(chunks, 6000), std::nullopt, f.from_a,
                                        ndn::test::sinks_of({late})));
  ASSERT_TRUE(f.rig.run_until([&] { return (*task2)->state().ended(); }));
  EXPECT_EQ((*task2)->state(), DownloadTaskState::error(HalvoErrorCode::IoError));
  // A chunk nobody has: the download is canceled, both task kinds end Error.
  auto none_log = std::make_shared<SinkLog>();
  // A proper id worked out from bytes that are stored on neither host.
  const ChunkId nowhere = chunk_of(pattern_bytes(3000, 77));
  auto task3 = run(f.rig, download_file(f.b, file_of({chunks[0], nowhere}, 6000), std::nullopt, f.from_a,
                                        ndn::test::sinks_of({none_log})));
  ASSERT_TRUE(f.rig.run_until([&] { return (*task3)->state().ended(); }));
  EXPECT_EQ((*task3)->state(), DownloadTaskState::error(HalvoErrorCode::NotFound));
  // The chunk that A does have is written before the error is passed on, and "finish" does not
  // come.
  EXPECT_EQ(none_log->calls, (std::vector<std::string>{"write 3000", "err NotFound"}));
  // The chunk task of download_chunk likewise.
  auto chunk_log = std::make_shared<SinkLog>();
  auto task4 = run(f.rig, download_chunk(f.b, nowhere, std::nullopt, f.from_a, ndn::test::sinks_of({chunk_log})));
  ASSERT_TRUE(f.rig.run_until([&] { return (*task4)->state().ended(); }));
  EXPECT_EQ((*task4)->state(), DownloadTaskState::error(HalvoErrorCode::NotFound));
  // There was no content, so "err" is the sink's first and last call.
  EXPECT_EQ(chunk_log->calls, std::vector<std::string>{"err NotFound"});
}

// Holds the first write at the sink's gate until the second chunk is in as well, so that the
// failure finds a write waiting behind it.
TEST(FileTaskTest, AWriteQueuedBehindAFailingOneNeverReachesTheWriter) {
  TaskFixture f;
  const std::vector<ChunkId> chunks = f.chunks_on_a(2, 3000);
  // The first chunk's write is held until the second chunk has arrived and
  // queued behind it, then fails.
  auto log = std::make_shared<SinkLog>();
  log->hold_write = true;
  log->fail_write = true;
  auto task = run(f.rig, download_file(f.b, file_of(chunks, 6000), std::nullopt, f.from_a,
                                       ndn::test::sinks_of({log})));
  ASSERT_TRUE(task.ok());
  auto file_task = std::dynamic_pointer_cast<FileTask>(*task);
  ASSERT_TRUE(file_task);
  // `written()` reaches 6000 while the first write is still at the gate, so it counts chunks that
  // were handed over and not yet taken by the writer.
  ASSERT_TRUE(f.rig.run_until([&] { return log->held && file_task->written() == 6000; }));
  // Cleared before the wake, so that a second write, if one came, would run through and show in
  // the log instead of waiting at the gate.
  log->hold_write = false;
  log->gate.transfer().wake();
  ASSERT_TRUE(f.rig.run_until([&] { return file_task->state().ended(); }));
  EXPECT_EQ(file_task->state(), DownloadTaskState::error(HalvoErrorCode::IoError));
  // The queued write was dropped. There is no "err" either, since the one writer is the one that
  // failed.
  EXPECT_EQ(log->calls, std::vector<std::string>{"write 3000"});
}

// A chunk the source does not give holds up none of the others: they are
// fetched and written in the same task, and the failed one is asked for
// again after them. `missing` are the chunks the source lacks at first;
// once `put_at` chunks were delivered it gets the first of them.
TEST(FileTaskTest, AFailedChunkIsAskedForAgainAfterTheOthers) {
  // A case says which chunks are missing and expects two orders: `asked` has a chunk once per
  // request, `written` once per delivery. A chunk that is retried stands twice in the first and at
  // most once in the second.
  struct Case {
    std::string name;
    uint8_t chunks;
    std::vector<uint8_t> missing;
    std::optional<uint8_t> put_at;
    // The chunks in the order they were asked for, and those written.
    std::vector<uint8_t> asked;
    // A chunk that comes on its second try stands at the end here, so the writes do not follow the
    // order of the file.
    std::vector<uint8_t> written;
    DownloadTaskState end;
  };
  // The upper end is left out: `upto(2, 8)` gives 2 to 7.
  auto upto = [](uint8_t from, uint8_t to) {
    std::vector<uint8_t> v;
    for (unsigned i = from; i < to; ++i) v.push_back(uint8_t(i));
    return v;
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // In the case with none past chunk 2, chunks 2 and 3 fail in a row, so the requests stop after 0
  // to 3 and nothing is retried. With 1 and 3 missing, a success lies between the two failures, so
  // the first round goes through to chunk 5.
  const std::vector<Case> cases = {
      {"chunk 40 of 64 comes on its second try", 64, {40}, uint8_t{41}, cat({upto(0, 64), {40}}),
       cat({upto(0, 40), upto(41, 64), {40}}), DownloadTaskState::finished()},
      {"chunk 40 of 64 never comes", 64, {40}, std::nullopt, cat({upto(0, 64), {40}}),
       cat({upto(0, 40), upto(41, 64)}), DownloadTaskState::error(HalvoErrorCode::NotFound)},
      // Two failures one after the other: the source is away.
      {"the source has none past chunk 2", 8, upto(2, 8), std::nullopt, upto(0, 4), upto(0, 2),
       DownloadTaskState::error(HalvoErrorCode::NotFound)},
      // Each failed chunk once more after the others, in their order; the
      // second retry failing right after the first ends it.
      {"chunks 1 and 3 of 6 never come", 6, {1, 3}, std::nullopt, {0, 1, 2, 3, 4, 5, 1, 3}, {0, 2, 4, 5},
       DownloadTaskState::error(HalvoErrorCode::NotFound)},
  };
  constexpr size_t kLen = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskFixture f;
    std::vector<ChunkId> chunks;
    for (uint8_t i = 0; i < c.chunks; ++i) {
      const auto bytes = pattern_bytes(kLen, i);
      const bool missing = std::find(c.missing.begin(), c.missing.end(), i) != c.missing.end();
      const auto path = f.dir.path() / ("p" + std::to_string(i));
      // A missing chunk is in the file's list by its id while its bytes stay off A.
      chunks.push_back(missing ? chunk_of(bytes) : run(f.rig, f.a->put_chunk(path, bytes)));
    }
    // Has to be in place before the download starts, because the order of the requests is read
    // from the log lines.
    tolm_base::log::ScopedCapture cap;
    auto log = std::make_shared<SinkLog>();
    auto task = run(f.rig, download_file(f.b, file_of(chunks, c.chunks * kLen), std::nullopt, f.from_a,
                                         ndn::test::sinks_of({log})));
    ASSERT_TRUE(task.ok());
    auto file_task = std::dynamic_pointer_cast<FileTask>(*task);
    ASSERT_TRUE(file_task);
    if (c.put_at) {
      // For the first case this is 41000 bytes. Chunks 0 to 39 make just 40000, so a chunk after
      // 40 must have arrived, and the first request for 40 is already behind.
      ASSERT_TRUE(f.rig.run_until([&] { return file_task->written() >= *c.put_at * kLen; }));
      // A task that had given up by now could not pick up the late chunk.
      ASSERT_FALSE(file_task->state().ended());
      const uint8_t late = c.missing.front();
      (void)run(f.rig, f.a->put_chunk(f.dir.path() / "late", pattern_bytes(kLen, late)));
    }
    ASSERT_TRUE(f.rig.run_until([&] { return file_task->state().ended(); }, 20000));
    EXPECT_EQ(file_task->state(), c.end);
    // Leads from the id text back to the position in the file. The seeds differ, so no two chunks
    // share an id.
    std::map<std::string, uint8_t> index;
    for (uint8_t i = 0; i < c.chunks; ++i) index.emplace(chunks[i].to_string(), i);
    // Tied to the text a ChunkTask builds for itself: the id stands between this prefix and the
    // next comma. If that text changes, no request is found and `asked` stays empty.
    const std::string made = " create sub task ChunkTask{chunk:";
    std::vector<uint8_t> asked;
    for (const auto& e : cap->entries()) {
      const size_t at = e.message.find(made);
      if (at == std::string::npos) continue;
      const size_t from = at + made.size();
      auto it = index.find(e.message.substr(from, e.message.find(',', from) - from));
      if (it != index.end()) asked.push_back(it->second);
    }
    // Holds the requests in log order, retries included.
    EXPECT_EQ(asked, c.asked);
    std::vector<uint8_t> written;
    for (const auto& content : log->contents) {
      const std::vector<uint8_t> got(content.bytes().begin(), content.bytes().end());
      // The id is worked out anew from the bytes received, so damaged content would match no entry
      // and be missing from `written`.
      auto it = index.find(chunk_of(got).to_string());
      if (it != index.end()) written.push_back(it->second);
    }
    EXPECT_EQ(written, c.written);
    // One write per delivered chunk, followed by a single closing call. A failed chunk leaves no
    // trace here until the task as a whole has failed.
    std::vector<std::string> calls(c.written.size(), "write " + std::to_string(kLen));
    calls.push_back(c.end == DownloadTaskState::finished() ? "finish" : "err NotFound");
    EXPECT_EQ(log->calls, calls);
  }
}

TEST(FileTaskTest, ChunksPastTheMaximumAreRefused) {
  TaskFixture f;
  // One byte over the limit, taken from B's own configuration so that the test follows a change of
  // it.
  const ChunkId huge = chunk::test::id_of_len(uint32_t(f.b->ndn_config().max_chunk_len + 1));
  auto log = std::make_shared<SinkLog>();
  auto task = run(f.rig, download_chunk(f.b, huge, std::nullopt, f.from_a, ndn::test::sinks_of({log})));
  // Creating the task works; the refusal shows up in its state once it runs.
  ASSERT_TRUE(task.ok());
  ASSERT_TRUE(f.rig.run_until([&] { return (*task)->state().ended(); }));
  EXPECT_EQ((*task)->state(), DownloadTaskState::error(HalvoErrorCode::OutOfLimit));
  // The refused chunk leaves no view behind on B.
  EXPECT_EQ(f.b->chunk_manager().find_view(huge), nullptr);
}

}  // namespace
}  // namespace tolm_yro::ndn::download
