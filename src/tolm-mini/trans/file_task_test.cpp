// The file task's records against hand-written bytes, and its state table
// over a transport whose download the test moves.
#include "tolm_mini/trans/file_task.h"

#include <gtest/gtest.h>

#include "tolm_asio/object_locker.h"
#include "tolm_base/log/log.h"
#include "tolm_mini/trans/download_task_manager.h"
#include "trans_test_util.h"

namespace tolm_mini::trans {
namespace {

using test::device_of;
using test::FakeTransStack;
using test::RecordingStatusStore;
using test::run_coro;

// Pins the file task's stored bytes and its state changes by comparing them with values worked out
// by hand. The record tests build the expected bytes, encode and decode against them, then change
// the first byte or shorten the input to see it refused. The state tests share one fixture: a task
// over a fake transport whose download state the test sets. The task takes up a new download state
// when its detail status is read, so each set() is followed by a detail() call, and the recording
// store shows what was saved on the way.
std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  // The highest byte goes first: i = 0 shifts by 56 and i = 7 by 0, so 42 becomes seven zero bytes
  // and then 0x2A.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

void append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

tolm_base::ChunkId chunk_of(std::string_view text) {
  return *tolm_base::ChunkId::calculate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(FileTaskRecordsTest, ParamsByteForByte) {
  auto file = file_of_chunks({chunk_of("abc")});
  ASSERT_TRUE(file.ok());
  ObjectId::Bytes ctx{};
  ctx.fill(0xC7);
  FileTaskParams p{*file, {device_of(9)}, "", std::nullopt, ObjectId(ctx), std::vector<uint8_t>{1, 2, 3}};
  // The record opens with a version byte, 0 here, and the file's own encoding follows it directly
  // with no length in front.
  std::vector<uint8_t> expect{0x00};
  auto file_raw = tolm_base::codec::raw::to_vec(*file);
  ASSERT_TRUE(file_raw.ok());
  append(expect, *file_raw);
  // The device list is a count, 1 here, followed by the bare object id of each device.
  expect.push_back(0x01);
  append(expect, device_of(9).object_id().as_slice());
  append(expect, std::vector<uint8_t>{0x00, 0x00});  // referer: empty
  expect.push_back(0x00);                            // local_path: absent
  // An optional field is a flag byte: 1 followed by the value, or 0 alone. Inside chunk_params the
  // length takes one byte, 3, whereas the referer above has a two-byte length.
  expect.push_back(0x01);
  append(expect, ObjectId(ctx).as_slice());
  append(expect, std::vector<uint8_t>{0x01, 0x03, 0x01, 0x02, 0x03});
  auto bytes = tolm_base::codec::raw::to_vec(p);
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, expect);
  EXPECT_EQ(*p.raw_measure(std::nullopt), expect.size());

  // Decoding returns the record paired with the bytes left over, so an empty second half proves
  // that the whole input was consumed.
  auto back = tolm_base::codec::raw::decode<FileTaskParams>(expect);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->first.device_list, p.device_list);
  EXPECT_EQ(back->first.context_id, p.context_id);
  EXPECT_EQ(back->first.chunk_params, p.chunk_params);
  EXPECT_FALSE(back->first.local_path);
  EXPECT_TRUE(back->second.empty());

  // With a local path and a referer.
  p.referer = "r";
  p.local_path = "/x";
  p.context_id.reset();
  p.chunk_params.reset();
  auto with_path = tolm_base::codec::raw::to_vec(p);
  ASSERT_TRUE(with_path.ok());
  // Read in order: referer of length 1 and "r", local_path present with length 2 and "/x", then
  // two zero flags for the absent context_id and chunk_params. Only the end is compared because
  // the file and device bytes in front are checked above.
  const std::vector<uint8_t> tail{0x00, 0x01, 'r', 0x01, 0x00, 0x02, '/', 'x', 0x00, 0x00};
  ASSERT_GE(with_path->size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(with_path->end() - static_cast<ptrdiff_t>(tail.size()), with_path->end()), tail);

  auto v1 = expect;
  // A version byte other than 0 must be refused as NotSupport even though the rest of the record
  // is well formed.
  v1[0] = 0x01;
  auto r = tolm_base::codec::raw::decode<FileTaskParams>(v1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotSupport);
  // Dropping two bytes leaves chunk_params announcing three bytes with only one behind it, so
  // decoding has to fail instead of returning a shorter vector.
  const std::vector<uint8_t> cut(expect.begin(), expect.end() - 2);
  EXPECT_FALSE(tolm_base::codec::raw::decode<FileTaskParams>(cut).ok());
}

TEST(FileTaskRecordsTest, DataAndDetailByteForByte) {
  // No stored data at all is valid and means progress 0, unlike data that is present but too
  // short, which fails further down.
  auto empty = FileTaskData::from_stored({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->progress, 0u);
  const std::vector<uint8_t> forty_two{0, 0, 0, 0, 0, 0, 0, 0, 0x2A};
  auto p42 = FileTaskData::from_stored(forty_two);
  ASSERT_TRUE(p42.ok());
  EXPECT_EQ(p42->progress, 42u);
  EXPECT_EQ(*tolm_base::codec::raw::to_vec(FileTaskData{42}), forty_two);
  auto v1 = forty_two;
  v1[0] = 1;
  auto bad = FileTaskData::from_stored(v1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), HalvoErrorCode::NotSupport);
  // The version byte passes, but only two bytes remain where the progress needs eight, hence
  // OutOfLimit and not NotSupport.
  const std::vector<uint8_t> short_data{0, 0, 0};
  auto cut = FileTaskData::from_stored(short_data);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code(), HalvoErrorCode::OutOfLimit);
  EXPECT_EQ(cut.error().msg(), "not enough buffer for u64");

  struct Case {
    FileTaskDetailStatus status;
    std::vector<uint8_t> head;  // status and err
  };
  // The head is the status byte, then 0 for no error or 1 and the code. NotFound fits in one byte,
  // 0x04, while meta and dec codes take a two-byte prefix and their 16-bit value, high byte first:
  // meta(0x0102) ends in 01 02 and dec(7) in 00 07.
  const std::vector<Case> cases = {
      {{TaskStatus::Running, std::nullopt, 7, 0, 50, 1000}, {0x02, 0x00}},
      {{TaskStatus::Failed, HalvoErrorCode::NotFound, 0, 0, 0, 1000}, {0x04, 0x01, 0x04}},
      {{TaskStatus::Failed, HalvoErrorCode::meta(0x0102), 0, 0, 0, 1000}, {0x04, 0x01, 0x40, 0x42, 0x01, 0x02}},
      {{TaskStatus::Failed, HalvoErrorCode::dec(7), 0, 0, 0, 1000}, {0x04, 0x01, 0x40, 0x43, 0x00, 0x07}},
      {{TaskStatus::Finished, std::nullopt, 0, 0, 100, 0}, {0x03, 0x00}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> expect = c.head;
    // These four numbers follow the head as eight bytes each, so a Running record without an error
    // is 2 + 32 = 34 bytes long. Their order is part of the stored format.
    for (uint64_t v : {c.status.speed, c.status.reserved, c.status.progress, c.status.total_size}) append(expect, be64(v));
    auto bytes = tolm_base::codec::raw::to_vec(c.status);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, expect);
    auto back = tolm_base::codec::raw::decode<FileTaskDetailStatus>(expect);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->first, c.status);
  }
  // The state query's reading: Running counts progress only with a length.
  auto running = trans_state_of(*tolm_base::codec::raw::to_vec(cases[0].status));
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->kind, tolm_lib::TransTaskState::Kind::Running);
  EXPECT_EQ(running->running, 50u);
  auto meta = trans_state_of(*tolm_base::codec::raw::to_vec(cases[2].status));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->kind, tolm_lib::TransTaskState::Kind::Faulted);
  EXPECT_EQ(meta->fault, HalvoErrorCode::meta(0x0102));
  std::vector<uint8_t> seven = *tolm_base::codec::raw::to_vec(cases[0].status);
  // The first byte is the status, and 7 stands for none that the reader knows, so the state query
  // must return an error and not pick a default.
  seven[0] = 7;
  EXPECT_FALSE(trans_state_of(seven).ok());

  // Fractions are cut off, not rounded, negative values and NaN become 0, and values too large
  // stop at UINT64_MAX. A plain cast would be undefined behaviour in C++ for the last three
  // inputs.
  EXPECT_EQ(progress_from_float(50.9f), 50u);
  EXPECT_EQ(progress_from_float(-1.0f), 0u);
  EXPECT_EQ(progress_from_float(std::nanf("")), 0u);
  EXPECT_EQ(progress_from_float(1e30f), UINT64_MAX);
}

TEST(FileTaskRecordsTest, TaskIdIsTheHashOfFileIdAndPath) {
  // The content length is the sum of the chunk lengths, 3 + 2 = 5. There is no create time,
  // because one would make the id differ between two builds of the same list, and the task id is
  // derived from that id.
  auto file = file_of_chunks({chunk_of("abc"), chunk_of("de")});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->desc.desc_content.len, 5u);
  EXPECT_FALSE(file->desc.create_time);
  const ObjectId id = *file->desc.calculate_id();
  EXPECT_EQ(*file_of_chunks({chunk_of("abc"), chunk_of("de")})->desc.calculate_id(), id);
  const auto digest = tolm_base::hash_data(id.as_slice());
  EXPECT_TRUE(std::equal(digest.as_slice().begin(), digest.as_slice().end(),
                         file_task_id(id, std::nullopt).bytes().begin()));
  // An empty path and no path give the same task id, since neither adds bytes to the hash input.
  EXPECT_EQ(file_task_id(id, std::string()), file_task_id(id, std::nullopt));
  EXPECT_NE(file_task_id(id, std::string("/a")), file_task_id(id, std::string("/b")));
  // The path's bytes follow the file id directly, with no length or separator, so "/a" adds
  // exactly two bytes to what is hashed.
  std::vector<uint8_t> with_path(id.as_slice().begin(), id.as_slice().end());
  with_path.push_back('/');
  with_path.push_back('a');
  const auto d2 = tolm_base::hash_data(with_path);
  EXPECT_TRUE(std::equal(d2.as_slice().begin(), d2.as_slice().end(),
                         file_task_id(id, std::string("/a")).bytes().begin()));
}

// Gives each test a fresh stopped task, with progress 0, over its own fake transport, cache and
// store. An ASSERT that fails in SetUp keeps the test body from running, so the bodies can use
// task_ without a null check.
class FileTaskStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto file = file_of_chunks({chunk_of("abc")});
    ASSERT_TRUE(file.ok());
    params_ = FileTaskParams{*file, {device_of(1), device_of(2)}, "", std::nullopt, std::nullopt, std::nullopt};
    auto t = TransFileTask::create(stack_, cache_, params_, 0, TaskStatus::Stopped);
    ASSERT_TRUE(t.ok());
    task_ = *t;
  }
  // Reads the status the way a caller gets it, as encoded bytes, and decodes it. This is more than
  // a getter: with a download attached, the call makes the task take up the download's state and
  // save it.
  Task<FileTaskDetailStatus> detail() {
    HALVO_CO_TRY(auto bytes, co_await task_->get_task_detail_status());
    HALVO_CO_TRY(auto d, tolm_base::codec::raw::decode<FileTaskDetailStatus>(bytes));
    co_return d.first;
  }
  std::shared_ptr<FakeTransStack> stack_ = std::make_shared<FakeTransStack>();
  std::shared_ptr<test::CheckingChunkCache> cache_ = std::make_shared<test::CheckingChunkCache>();
  // The task knows nothing of this store until a test passes it to set_task_store.
  std::shared_ptr<RecordingStatusStore> store_ = std::make_shared<RecordingStatusStore>();
  FileTaskParams params_;
  std::shared_ptr<TransFileTask> task_;
};

TEST_F(FileTaskStateTest, StartDetailAndTheStatesOfTheDownload) {
  // Checks in this coroutine are EXPECT only, because a failing ASSERT expands to a plain return,
  // which a coroutine may not contain.
  run_coro([this]() -> boost::asio::awaitable<void> {
    co_await task_->set_task_store(store_);
    // Never started: status 0, nothing saved.
    auto d0 = co_await detail();
    EXPECT_TRUE(d0.ok() && d0->status == TaskStatus::Stopped && d0->total_size == 3);
    EXPECT_TRUE(store_->saved.empty());
    // Stop without a download changes nothing; pause sets 1 and saves.
    EXPECT_TRUE((co_await task_->stop_task()).ok());
    EXPECT_TRUE(store_->saved.empty());
    EXPECT_TRUE((co_await task_->pause_task()).ok());
    EXPECT_EQ(co_await task_->get_task_status(), TaskStatus::Paused);
    EXPECT_EQ(store_->saved.size(), 1u);

    // The capture has to exist before start_task, or the log line checked below would be missed.
    tolm_base::log::ScopedCapture cap;
    EXPECT_TRUE((co_await task_->start_task()).ok());
    EXPECT_EQ(stack_->starts, 1);
    EXPECT_FALSE(stack_->last_referer);
    // Only the first of the two devices becomes a source, although the log line names both.
    EXPECT_EQ(stack_->last_sources, std::vector<DeviceId>{device_of(1)});
    EXPECT_TRUE(cap->contains("create yro file trans session success: task=" + task_->get_task_id().to_string() +
                              ", device=[" + device_of(1).to_string() + ", " + device_of(2).to_string() + "]"));
    EXPECT_EQ(stack_->writers.size(), 1u);
    EXPECT_EQ(stack_->writers[0]->to_string(), "ChunkManager writer");
    EXPECT_EQ(co_await task_->get_task_status(), TaskStatus::Running);
    // Running: a second start touches nothing.
    EXPECT_TRUE((co_await task_->start_task()).ok());
    EXPECT_EQ(stack_->starts, 1);
    const size_t saves = store_->saved.size();

    // The two reads separate reported from kept progress: d1 gives 50 from 50.9 and d2 gives 30,
    // yet the task's own value stays at 50 because it does not go back.
    stack_->download->set(FileDownloadState::downloading(9, 50.9f));
    auto d1 = co_await detail();
    stack_->download->set(FileDownloadState::downloading(9, 30.0f));
    auto d2 = co_await detail();
    EXPECT_TRUE(d1.ok() && d1->status == TaskStatus::Running && d1->progress == 50 && d1->speed == 9);
    EXPECT_TRUE(d2.ok() && d2->progress == 30);
    EXPECT_EQ(task_->progress_for_test(), 50u);
    // Both reads save, including the one that left the kept progress unchanged. The saved data is
    // the version byte and 50 in eight bytes.
    EXPECT_EQ(store_->saved.size(), saves + 2);
    EXPECT_EQ(store_->saved.back().data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 50}));

    stack_->download->set(FileDownloadState::finished());
    // The second pass shows that reading a finished task again gives the same answer, with
    // progress 100.
    for (int i = 0; i < 2; ++i) {
      auto d = co_await detail();
      EXPECT_TRUE(d.ok() && d->status == TaskStatus::Finished && d->progress == 100);
      EXPECT_EQ(store_->saved.back().status, TaskStatus::Finished);
    }
    // The status follows the download even after Finished has been saved. A failure carries its
    // code and reports speed and progress as 0.
    stack_->download->set(FileDownloadState::failed(HalvoErrorCode::ConnectFailed));
    auto d3 = co_await detail();
    EXPECT_TRUE(d3.ok() && d3->status == TaskStatus::Failed && d3->err == HalvoErrorCode(HalvoErrorCode::ConnectFailed) &&
                d3->speed == 0 && d3->progress == 0);

    // Stop with a download: cancelled, status 0, saved; then detail reads 0.
    auto download = stack_->download;
    EXPECT_TRUE((co_await task_->stop_task()).ok());
    EXPECT_EQ(download->cancels, 1);
    EXPECT_EQ(store_->saved.back().status, TaskStatus::Stopped);
  });
}

TEST_F(FileTaskStateTest, AFailedStartAndTheFactory) {
  run_coro([this]() -> boost::asio::awaitable<void> {
    // The fake stack now refuses the start. The task must return that error, log it and remain
    // Stopped, so that it does not claim to run without a download.
    stack_->fail = HalvoError(HalvoErrorCode::NotSupport, "file object should has chunk list: x");
    tolm_base::log::ScopedCapture cap;
    auto r = co_await task_->start_task();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(co_await task_->get_task_status(), TaskStatus::Stopped);
    EXPECT_TRUE(cap->contains("start yro file trans session error! task_id=" + task_->get_task_id().to_string()));

    DownloadTaskFactory factory(stack_, cache_, std::make_shared<tolm_asio::LockerManager>());
    auto encoded = *tolm_base::codec::raw::to_vec(params_);
    const std::vector<uint8_t> data{0, 0, 0, 0, 0, 0, 0, 0, 0x2A};
    // The saved status is Finished, but the restored task comes up Stopped, because no download is
    // attached to it yet. Its progress, 42, does come back from the data, and its id matches since
    // it is computed from the same parameters.
    auto restored = co_await factory.restore_task(TaskStatus::Finished, encoded, data);
    EXPECT_TRUE(restored.ok());
    if (restored.ok()) {
      EXPECT_EQ((*restored)->get_task_id(), task_->get_task_id());
      EXPECT_EQ(co_await (*restored)->get_task_status(), TaskStatus::Stopped);
      // The cast relies on this factory building TransFileTask objects.
      EXPECT_EQ(std::static_pointer_cast<TransFileTask>(*restored)->progress_for_test(), 42u);
      auto d = co_await (*restored)->get_task_detail_status();
      EXPECT_TRUE(d.ok() && (*d)[0] == 0x00);
    }
    // Version byte 1 in the data fails the restore even though the parameters are good.
    std::vector<uint8_t> bad_data{1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE((co_await factory.restore_task(TaskStatus::Stopped, encoded, bad_data)).ok());
    // The leading 0 passes as a version, but the two bytes after it cannot hold a file, so
    // create_task must fail.
    std::vector<uint8_t> garbage{0, 1, 2};
    EXPECT_FALSE((co_await factory.create_task(garbage)).ok());
  });
}

}  // namespace
}  // namespace tolm_mini::trans
