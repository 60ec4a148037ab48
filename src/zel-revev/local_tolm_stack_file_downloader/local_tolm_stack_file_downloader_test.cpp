/*
 * Runs the downloader against a fake stack with scripted task states and a fake clock, so
 * deadlines and waits take no real time. The table test walks through the ways a download can end
 * and checks the result, the number of queries and sleeps, the single deletion and the log lines.
 * The others check what the requests carry, a creation that fails, and a cancellation in mid-wait.
 * Most go through the fixture's download(), which drives one coroutine to its end; the
 * cancellation test steps its own io_context.
 */
#include "zel_revev/local_tolm_stack_file_downloader/local_tolm_stack_file_downloader.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"
#include "tolm_lib_testing/fake_tolm_stack.h"

namespace zel_revev::local_tolm_stack_file_downloader {
namespace {

using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_lib::TransTaskState;
using tolm_lib_testing::FakeTolmStack;
using tolm_lib_testing::FakeTransRequestor;

constexpr uint64_t kNow = 13358995200000000ull;  // 2024-05-01, microseconds since 1601

// now() moves on by each sleep; sleeps are counted and return at once,
// unless `hang` is set: then a sleep lasts until the caller is cancelled
// (a day is for ever to a test).
class FakeClock final : public DownloadClock {
 public:
  uint64_t now() const override { return now_; }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    ++sleeps;
    if (hang) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      boost::system::error_code ec;
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Milliseconds to the clock's microseconds: the downloader's one-second sleep moves now_ on by
    // 1,000,000.
    now_ += static_cast<uint64_t>(d.count()) * 1000;
  }
  uint64_t now_ = kNow;
  size_t sleeps = 0;
  bool hang = false;
};

// n is the one byte that varies, so chunks with different n have different ids but the same
// length.
ChunkId chunk(uint8_t n) {
  ChunkId::Bytes b{};
  b[0] = 0x5c;
  b[1] = 0x00;
  b[2] = 0x04;  // 1024 bytes
  b[5] = n;
  return ChunkId(b);
}

class DownloaderTest : public ::testing::Test {
 protected:
  // Runs one download to its end on an io_context of its own. run() returns when no work is left,
  // including a removal the downloader may have spawned, so the requests can be inspected straight
  // afterwards.
  HalvoResult<void> download(std::vector<ChunkId> chunks, uint64_t deadline) {
    boost::asio::io_context ioc;
    LocalTolmStackFileDownloader d(stack_, dec_, clock_);
    std::vector<ObjectId> devices{owner_};
    std::optional<HalvoResult<void>> result;
    // Captures by reference are fine here because ioc.run() finishes the coroutine before these
    // locals go out of scope.
    auto run = [&]() -> boost::asio::awaitable<void> {
      result = co_await d.download(chunks, devices, 4194304, deadline, contract_);
    };
    boost::asio::co_spawn(ioc, run, boost::asio::detached);
    ioc.run();
    EXPECT_TRUE(result.has_value());
    // Without a result the expectation above has already failed; the error returned here avoids
    // reading an empty optional.
    return result ? std::move(*result) : HalvoResult<void>(HalvoError(HalvoErrorCode::Unknown, "no result"));
  }
  FakeTransRequestor& trans() { return stack_->fake_trans(); }

  std::shared_ptr<FakeTolmStack> stack_ = std::make_shared<FakeTolmStack>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ObjectId dec_ = [] {
    ObjectId::Bytes b{};
    b.fill(0x5e);
    return ObjectId(b);
  }();
  ObjectId owner_ = [] {
    ObjectId::Bytes b{};
    b.fill(0x0d);
    return ObjectId(b);
  }();
  ObjectId contract_ = [] {
    ObjectId::Bytes b{};
    b.fill(0xc0);
    return ObjectId(b);
  }();
};

TEST_F(DownloaderTest, EveryEndDeletesItsTask) {
  const auto running = FakeTransRequestor::running(7);
  const auto finished = FakeTransRequestor::finished();
  const std::string list = "[" + chunk(1).debug_string() + ", " + chunk(2).debug_string() + "]";
  struct Case {
    std::string name;
    std::vector<HalvoResult<TransTaskState>> states;
    // Signed, so that a case can start with its deadline already behind it (-1).
    int64_t deadline_after_us;  // relative to the clock's start
    std::optional<HalvoError> delete_error;
    HalvoErrorCode code;
    std::string msg;
    size_t queries;
    size_t sleeps;
  };
  // The counts follow from one-second sleeps. With a deadline at 1.5 s the queries fall at 0, 1
  // and 2 s; only at 2 s is the time past the deadline, which makes three queries and two sleeps.
  // With a deadline at 0 the first comparison is equal, not past, so one sleep follows and the
  // second query finds the task finished.
  const std::vector<Case> cases = {
      {"finished at once", {finished}, 10'000'000, {}, HalvoErrorCode::Ok, "", 1, 0},
      {"running twice, then finished", {running, running, finished}, 10'000'000, {}, HalvoErrorCode::Ok, "", 3, 2},
      {"deadline passed while running", {running}, -1, {}, HalvoErrorCode::Timeout, "", 1, 0},
      {"deadline passed, finished first", {finished}, -1, {}, HalvoErrorCode::Ok, "", 1, 0},
      {"time equal to the deadline waits", {running, finished}, 0, {}, HalvoErrorCode::Ok, "", 2, 1},
      {"runs past the deadline", {running, running, running}, 1'500'000, {}, HalvoErrorCode::Timeout, "", 3, 2},
      {"stopped", {running, FakeTransRequestor::stopped()}, 10'000'000, {}, HalvoErrorCode::Failed,
       "download " + list + " task abnormal exit.", 2, 1},
      {"faulted", {FakeTransRequestor::faulted(HalvoErrorCode::NotFound)}, 10'000'000, {}, HalvoErrorCode::NotFound,
       "download " + list + " failed.4", 1, 0},
      {"state query fails", {HalvoError(HalvoErrorCode::ConnectFailed, "no stack")}, 10'000'000, {},
       HalvoErrorCode::ConnectFailed, "no stack", 1, 0},
      {"delete fails after a finish", {finished}, 10'000'000, HalvoError(HalvoErrorCode::IoError, "store down"),
       HalvoErrorCode::IoError, "store down", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case: the counters start at zero, the clock at kNow, and the first task
    // is again "task-1". download() and trans() read these members at the time of the call, so
    // replacing them is enough.
    stack_ = std::make_shared<FakeTolmStack>();
    clock_ = std::make_shared<FakeClock>();
    trans().script_states(c.states);
    if (c.delete_error) trans().fail_delete(*c.delete_error);
    tolm_base::log::ScopedCapture cap;
    // Added as signed numbers first, so that -1 gives the microsecond before kNow.
    auto r = download({chunk(1), chunk(2)}, static_cast<uint64_t>(static_cast<int64_t>(kNow) + c.deadline_after_us));
    if (c.code == HalvoErrorCode::Ok) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().msg(), c.msg);
    }
    EXPECT_EQ(trans().state_requests().size(), c.queries);
    EXPECT_EQ(clock_->sleeps, c.sleeps);
    // One deletion also where the deletion fails: the guard is disarmed by then and must not send
    // a second.
    ASSERT_EQ(trans().delete_requests().size(), 1u);
    EXPECT_EQ(trans().delete_requests()[0].task_id, "task-1");
    // A deletion that failed leaves its task in place, so this holds just for the other cases.
    if (!c.delete_error) {
      EXPECT_TRUE(trans().live_tasks().empty());
    }
    // Leaves the stopped and faulted cases, for which the downloader logs its text as an error. A
    // failed query or deletion is returned without such a line, and a timeout has an empty
    // message.
    if (!c.msg.empty() && c.code != HalvoErrorCode::ConnectFailed && !c.delete_error) {
      EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Error, kTarget, c.msg));
    }
    // One start and one complete line, with one scope.
    size_t starts = 0;
    size_t completes = 0;
    std::string scope;
    for (const auto& e : cap->entries()) {
      if (e.target != kLogHelperTarget) continue;
      if (e.message.ends_with(" start")) {
        ++starts;
        // Cuts off " start", six characters, to keep the scope that the complete line must repeat.
        scope = e.message.substr(0, e.message.size() - 6);
      }
      if (e.message.ends_with(" complete")) {
        ++completes;
        // Also checks the order: were the complete line first, scope would still be empty and the
        // texts would differ.
        EXPECT_EQ(e.message, scope + " complete");
      }
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(completes, 1u);
    EXPECT_TRUE(scope.starts_with("[")) << scope;
    EXPECT_TRUE(scope.ends_with("] download chunks " + list)) << scope;
  }
}

TEST_F(DownloaderTest, RequestsCarryTheDownloadAsGiven) {
  std::vector<ChunkId> sixty;
  // Ten more than the texts name, so the cut in the log and the full list in the request can be
  // told apart.
  for (uint8_t i = 0; i < 60; ++i) sixty.push_back(chunk(i));
  trans().script_states({FakeTransRequestor::finished()});
  tolm_base::log::ScopedCapture cap;
  // The deadline equals the clock's time, but the first query finds the task finished, so it plays
  // no part.
  ASSERT_TRUE(download(sixty, kNow).ok());

  ASSERT_EQ(trans().create_requests().size(), 1u);
  const auto req = trans().create_requests()[0];
  EXPECT_EQ(req.chunk_list, sixty);
  EXPECT_EQ(req.device_list, std::vector<ObjectId>{owner_});
  EXPECT_EQ(req.chunk_params, (std::vector<uint8_t>{0x00, 0x40, 0x00, 0x00}));  // 4194304, big-endian
  EXPECT_FALSE(req.context_id.has_value());
  EXPECT_TRUE(req.auto_start);
  // The contract is the requester's key of the create and of the delete.
  EXPECT_EQ(req.requester_key, contract_);
  EXPECT_EQ(trans().delete_requests()[0].requester_key, contract_);
  // Create, state query and delete must go out under the same dec id and level, with the remaining
  // fields left at their defaults.
  const std::vector<tolm_lib::NDNOutputRequestCommon> commons = {req.common, trans().state_requests()[0].common,
                                                                   trans().delete_requests()[0].common};
  for (const auto& common : commons) {
    EXPECT_EQ(common.dec_id, dec_);
    EXPECT_EQ(common.level, tolm_lib::NDNAPILevel::NDC);
    EXPECT_FALSE(common.req_path || common.target);
    EXPECT_TRUE(common.referer_object.empty());
    EXPECT_EQ(common.flags, 0u);
  }
  EXPECT_EQ(trans().state_requests()[0].task_id, "task-1");

  // The texts name the first 50 ids only.
  std::vector<ChunkId> fifty(sixty.begin(), sixty.begin() + 50);
  // Equal texts show that the cut leaves no mark of the missing ten.
  EXPECT_EQ(chunk_list_text(sixty), chunk_list_text(fifty));
  EXPECT_EQ(chunk_list_text({}), "[]");
  // Counting starts at 0: chunk(49) is the fiftieth and last one named, chunk(50) the first one
  // dropped.
  EXPECT_TRUE(cap->contains(chunk(49).debug_string()));
  EXPECT_FALSE(cap->contains(chunk(50).debug_string()));
}

// A creation that fails returns before the guard exists, so no delete request may be sent, yet the
// complete line must still appear. The empty chunk list also shows that the downloader passes it
// on instead of refusing it itself.
TEST_F(DownloaderTest, FailedCreationLeavesNothingToDelete) {
  trans().fail_create(HalvoError(HalvoErrorCode::NotFound, "not find task id x"));
  tolm_base::log::ScopedCapture cap;
  auto r = download({}, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "not find task id x");
  EXPECT_TRUE(trans().delete_requests().empty());
  EXPECT_TRUE(cap->contains(tolm_base::log::LogLevel::Info, kLogHelperTarget, "download chunks [] complete"));
}

TEST_F(DownloaderTest, CancelledDownloadDeletesItsTask) {
  // Keeps the download inside its first sleep, so the cancellation meets a wait and not a query.
  clock_->hang = true;
  trans().script_states({FakeTransRequestor::running()});
  boost::asio::io_context ioc;
  LocalTolmStackFileDownloader d(stack_, dec_, clock_);
  boost::asio::cancellation_signal cancel;
  std::optional<HalvoResult<void>> result;
  auto run = [&]() -> boost::asio::awaitable<void> {
    std::vector<ObjectId> devices{owner_};
    std::vector<ChunkId> chunks{chunk(1)};
    // The deadline is an hour ahead of a clock that stands still while the sleep hangs, so a
    // timeout cannot be what ends this download.
    result = co_await d.download(chunks, devices, 65536, kNow + 3'600'000'000ull, contract_);
  };
  tolm_base::log::ScopedCapture cap;
  // The slot belongs to the completion handler of the spawned coroutine; a signal emitted on it
  // reaches whatever that coroutine is awaiting, here the timer inside the sleep.
  boost::asio::co_spawn(ioc, run, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // Cancelled once it waits between two queries.
  while (clock_->sleeps == 0 && !ioc.stopped()) ioc.run_one();
  ASSERT_EQ(clock_->sleeps, 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  // Runs both the end of the download and the removal it spawns, so the deletion has happened by
  // the time run() returns.
  ioc.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().code(), HalvoErrorCode::Aborted);
  EXPECT_TRUE(trans().live_tasks().empty());
  // This is the guard's deletion. The awaited one is not reached, because the loop returns as soon
  // as it sees the cancellation.
  ASSERT_EQ(trans().delete_requests().size(), 1u);
  EXPECT_TRUE(cap->contains(" complete"));
}

}  // namespace
}  // namespace zel_revev::local_tolm_stack_file_downloader
