/*
 * Runs file tasks against in-memory neighbours. A test starts a download through the fake stack,
 * moves its state with set, feeds chunks to the captured writers, then reads what reached the
 * chunk cache and the status store. The stack keeps the details of the latest successful start
 * only, so a second one replaces the referer, sources, writers and download of the first. The
 * cache and tracker handles it gives out come from one shared in-memory object.
 */
#pragma once
// Fakes of the transfer part's neighbours: a transport whose downloads the
// test moves, a chunk cache that checks and keeps chunks, a status store
// that records what tasks save.

#include <map>
#include <mutex>

#include "tolm_chunk_lib/mem_chunk.h"
#include "tolm_mini/trans/file_task.h"
#include "tolm_test/run_coro.h"
#include "tolm_yro/ndn/utils/mem_tracker.h"

namespace tolm_mini::trans::test {

using tolm_test::run_coro;

// The i >> 8 term keeps 256-byte blocks from repeating, since i * 11 alone returns to the same low
// byte every 256 steps. With seed 1, v[0] is 1, v[1] is 12 and v[256] is 2 (1 + 2816 + 1 = 2818,
// low byte 2).
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 8));
  return v;
}

// Changes byte 31 alone, so ids differ by seed while the other bytes stay those of a default
// DeviceId.
inline DeviceId device_of(uint8_t seed) {
  ObjectId id = DeviceId().object_id();
  id.as_mut_slice()[31] = seed;
  return *DeviceId::try_from(id);
}

class FakeDownload final : public FileDownload {
 public:
  // Locked because the test may call set on one thread while a task polls on another.
  FileDownloadState state() const override {
    std::lock_guard lock(mu);
    return s;
  }
  // Counts the call and leaves the state alone; a test that wants the task to see Paused must call
  // set itself. cancel works the same way.
  Task<void> pause() override {
    ++pauses;
    co_return tolm_base::halvo_ok();
  }
  Task<void> cancel() override {
    ++cancels;
    co_return tolm_base::halvo_ok();
  }
  void set(FileDownloadState v) {
    std::lock_guard lock(mu);
    s = v;
  }
  mutable std::mutex mu;
  FileDownloadState s = FileDownloadState::downloading(0, 0);
  int pauses = 0;
  int cancels = 0;
};

// Starts downloads the test drives by hand; keeps what each start got.
class FakeTransStack final : public TransStack {
 public:
  Task<std::shared_ptr<FileDownload>> download_file(
      File file, std::optional<std::string> referer, std::vector<DeviceId> sources,
      std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> got_writers) override {
    // Counted before the failure check, so refused starts are included.
    ++starts;
    if (fail) co_return *fail;
    // An error here ends the call before anything is kept, so the fields below still describe the
    // previous successful start.
    HALVO_CO_CHECK(co_await track_file(*mem.clone_as_ndc(), file));
    last_referer = std::move(referer);
    last_sources = std::move(sources);
    writers = std::move(got_writers);
    download = std::make_shared<FakeDownload>();
    // The caller and the download field share one object, which is how a later set reaches the
    // running task.
    co_return std::shared_ptr<FileDownload>(download);
  }
  std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc() const override { return mem.clone_as_ndc(); }
  std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker() const override {
    return mem.clone_as_tracker();
  }

  tolm_yro::ndn::utils::MemTracker mem{tolm_yro::ndn::utils::MemTrackerSettings{1000}};
  int starts = 0;
  std::optional<HalvoError> fail;
  std::optional<std::string> last_referer;
  std::vector<DeviceId> last_sources;
  // Owned here from a successful start until the next one replaces them; the test writes chunks
  // through these.
  std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers;
  std::shared_ptr<FakeDownload> download;
};

// Refuses a chunk whose bytes are not its id's, as the real cache does.
class CheckingChunkCache final : public tolm_chunk_lib::TransChunkCache {
 public:
  tolm_chunk_lib::Task<std::unique_ptr<tolm_chunk_lib::Chunk>> get_chunk(
      tolm_chunk_lib::ChunkId id) override {
    std::lock_guard lock(mu);
    auto it = chunks.find(id.to_string());
    if (it == chunks.end()) co_return HalvoError(HalvoErrorCode::NotFound, "no chunk " + id.to_string());
    co_return std::unique_ptr<tolm_chunk_lib::Chunk>(std::make_unique<tolm_chunk_lib::mem_chunk::MemChunk>(it->second));
  }
  tolm_chunk_lib::Task<void> index_chunk(tolm_chunk_lib::ChunkId id, const tolm_chunk_lib::Chunk& chunk,
                                                       std::optional<std::vector<uint8_t>> chunk_params) override {
    // Checked before anything is stored, so a refused chunk leaves both chunks and params as they
    // were.
    if (chunk.calculate_id() != id) co_return HalvoError(HalvoErrorCode::InvalidData, "chunk does not match its id");
    std::lock_guard lock(mu);
    const auto bytes = chunk.as_slice();
    // Indexing the same chunk twice keeps one entry here but adds two to params, so the two sizes
    // can differ.
    chunks[id.to_string()] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    params.push_back(std::move(chunk_params));
    co_return tolm_base::halvo_ok();
  }
  boost::asio::awaitable<bool> has_chunk(tolm_chunk_lib::ChunkId id) override {
    std::lock_guard lock(mu);
    co_return chunks.count(id.to_string()) > 0;
  }
  std::mutex mu;
  std::map<std::string, std::vector<uint8_t>> chunks;
  std::vector<std::optional<std::vector<uint8_t>>> params;
};

// Ignores the task id: saves of several tasks land in one list, in call order.
class RecordingStatusStore final : public TaskStatusStore {
 public:
  struct Saved {
    TaskStatus status;
    std::vector<uint8_t> data;
  };
  Task<void> update_task_status_and_data(TaskId, TaskStatus status, std::vector<uint8_t> data) override {
    saved.push_back({status, std::move(data)});
    co_return tolm_base::halvo_ok();
  }
  Task<void> update_task_status(TaskId, TaskStatus status) override {
    // Recorded with empty data, so it looks the same as a full update that carried no bytes.
    saved.push_back({status, {}});
    co_return tolm_base::halvo_ok();
  }
  // Leaves no entry; saved holds only the calls that carry a status.
  Task<void> save_task_data(TaskId, std::vector<uint8_t>) override { co_return tolm_base::halvo_ok(); }
  std::vector<Saved> saved;
};

}  // namespace tolm_mini::trans::test
