/*
 * Keeps chunk records and their file positions in memory behind two interfaces, a chunk store and
 * a position tracker. Handles of both kinds share one table, so a chunk inserted through the store
 * can be given positions through the tracker, and removing the chunk drops its positions too. A
 * chunk has to be inserted before its state, references or positions can be changed. Reads take
 * the table's lock shared and changes take it exclusively, and no coroutine here suspends while it
 * holds the lock.
 */
#include "tolm_yro/ndn/utils/mem_tracker.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace tolm_yro::ndn::utils {

namespace ndc = tolm_util::cache::ndc_store;
namespace trk = tolm_util::cache::tracker_cache;
using tolm_base::ChunkId;
using tolm_base::ChunkState;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
template <class T>
using CacheTask = tolm_util::cache::Task<T>;

namespace {

// Two references are the same when object and relation both match, so one object may be listed
// once under each relation, and adding a pair again changes nothing.
struct RefLess {
  bool operator()(const ndc::ChunkRefObject& a, const ndc::ChunkRefObject& b) const {
    return std::tie(a.object_id, a.relation) < std::tie(b.object_id, b.relation);
  }
};

// (path, begin, end): a File position is kept as its range (path, 0, len).
using Range = std::tuple<std::string, uint64_t, uint64_t>;

// All that is known of one chunk. Both sets drop duplicates and fix the order in which lists are
// returned.
struct Entry {
  ChunkState state = ChunkState::Unknown;
  std::set<ndc::ChunkRefObject, RefLess> ref_objects;
  std::set<Range> positions;
};

// The one answer for an unknown chunk, shared by the store and the tracker.
HalvoError not_cached() { return HalvoError(HalvoErrorCode::NotFound, "chunk not cached"); }

// The range a position stands for, none for kinds without one.
std::optional<Range> range_of(const trk::TrackerPostion& pos, const ChunkId& chunk) {
  // For a chunk of 1000 bytes, a File at p and a FileRange of p from 0 to 1000 both give (p, 0,
  // 1000), so either form finds or removes what the other added.
  if (const auto* f = std::get_if<trk::TrackerPostion::File>(&pos.value())) return Range{f->path, 0, chunk.len()};
  if (const auto* r = std::get_if<trk::TrackerPostion::FileRange>(&pos.value())) {
    return Range{r->range.path, r->range.range_begin, r->range.range_end};
  }
  return std::nullopt;
}

}  // namespace

// The state behind all handles. The lock guards chunks; the settings are only read after
// construction.
struct MemTracker::Table {
  explicit Table(MemTrackerSettings s) : settings(s) {}
  MemTrackerSettings settings;
  mutable std::shared_mutex lock;
  std::map<ChunkId, Entry> chunks;

  // The caller must hold the lock, as the entry is read in place and copied out. An unset list in
  // the answer means it was not asked for, while an empty one means there is nothing in it.
  ndc::NdcChunkData record(const ChunkId& id, const Entry& e, uint32_t flags) const {
    ndc::NdcChunkData d;
    d.chunk_id = id;
    d.state = e.state;
    // Lists only when asked for, as every store of the interface answers.
    if (flags & ndc::kNdcWithQuickHash) d.trans_sessions.emplace();
    if (flags & ndc::kNdcWithDirs) d.ref_objects.emplace(e.ref_objects.begin(), e.ref_objects.end());
    return d;
  }
};

namespace {

using Table = MemTracker::Table;

// The store side of the table. Requests arrive by reference, and a coroutine keeps only that
// reference, so the caller has to keep the request alive until the task is done.
class MemNdc final : public ndc::NdcStore {
 public:
  explicit MemNdc(std::shared_ptr<Table> t) : t_(std::move(t)) {}

  // The clone works on the same table, not on a copy of it.
  std::unique_ptr<ndc::NdcStore> clone_handle() const override { return std::make_unique<MemNdc>(t_); }

  // Files are not kept.
  CacheTask<void> insert_file(const ndc::NdcInsertFileRequest&) override { co_return tolm_base::halvo_ok(); }
  CacheTask<uint64_t> remove_file(const ndc::NdcRemoveFileRequest&) override { co_return uint64_t{0}; }
  CacheTask<void> unimplemented_operation() override { co_return tolm_base::halvo_ok(); }
  CacheTask<std::optional<ndc::NdcFileData>> get_file_by_hash(const ndc::NdcGetFileByHashRequest&) override {
    co_return std::optional<ndc::NdcFileData>();
  }
  CacheTask<std::optional<ndc::NdcFileData>> get_file_by_id(const ndc::NdcGetFileByIdRequest&) override {
    co_return std::optional<ndc::NdcFileData>();
  }
  CacheTask<std::vector<ndc::NdcFileData>> select_files_by_quick_hash(const ndc::NdcSelectFileByQuickHashRequest&) override {
    co_return std::vector<ndc::NdcFileData>();
  }
  CacheTask<std::vector<ndc::NdcFileData>> get_files_by_chunk(const ndc::NdcGetFilesByChunkRequest&) override {
    co_return std::vector<ndc::NdcFileData>();
  }
  CacheTask<std::vector<ndc::FileDirRef>> get_dirs_by_file(const ndc::NdcGetFileByIdRequest&) override {
    co_return std::vector<ndc::FileDirRef>();
  }

  CacheTask<void> insert_chunk(const ndc::NdcInsertChunkRequest& req) override { co_return insert(req); }

  // Erases the whole entry, with its references and positions. The count is 1, or 0 for an unknown
  // chunk, which is no error here.
  CacheTask<uint64_t> remove_chunk(const ndc::NdcRemoveChunkRequest& req) override {
    std::unique_lock g(t_->lock);
    co_return uint64_t{t_->chunks.erase(req.chunk_id)};
  }

  CacheTask<ChunkState> update_chunk_state(const ndc::NdcUpdateChunkStateRequest& req) override {
    co_return update_state(req);
  }

  CacheTask<void> update_chunk_ref_objects(const ndc::NdcUpdateChunkRefsRequest& req) override {
    std::unique_lock g(t_->lock);
    auto it = t_->chunks.find(req.chunk_id);
    if (it == t_->chunks.end()) co_return not_cached();
    // Additions come before removals, so a reference named in both lists ends up absent.
    for (const auto& r : req.add_list) it->second.ref_objects.insert(r);
    for (const auto& r : req.remove_list) it->second.ref_objects.erase(r);
    co_return tolm_base::halvo_ok();
  }

  // Answers stand in the order of the request, one for each id. A chunk counts as existing only if
  // its state is among those asked for, so an empty state list gives false throughout.
  CacheTask<std::vector<bool>> exists_chunks(const ndc::NdcExistsChunkRequest& req) override {
    std::vector<bool> out;
    out.reserve(req.chunk_list.size());
    std::shared_lock g(t_->lock);
    for (const auto& id : req.chunk_list) {
      auto it = t_->chunks.find(id);
      bool found = false;
      if (it != t_->chunks.end()) {
        for (auto s : req.states) found = found || s == it->second.state;
      }
      out.push_back(found);
    }
    co_return out;
  }

  // An unknown chunk gives an empty optional, not an error, unlike the calls that change a chunk.
  CacheTask<std::optional<ndc::NdcChunkData>> get_chunk(const ndc::NdcGetChunkRequest& req) override {
    std::shared_lock g(t_->lock);
    co_return find(req);
  }

  CacheTask<std::vector<std::optional<ndc::NdcChunkData>>> get_chunks(
      const std::vector<ndc::NdcGetChunkRequest>& reqs) override {
    std::vector<std::optional<ndc::NdcChunkData>> out;
    out.reserve(reqs.size());
    // One lock for the whole batch, so all the answers show the table at the same moment.
    std::shared_lock g(t_->lock);
    for (const auto& r : reqs) out.push_back(find(r));
    co_return out;
  }

  CacheTask<std::vector<ndc::ChunkRefObject>> get_chunk_ref_objects(const ndc::NdcGetChunkRefObjectsRequest& req) override {
    std::shared_lock g(t_->lock);
    auto it = t_->chunks.find(req.chunk_id);
    if (it == t_->chunks.end()) co_return not_cached();
    std::vector<ndc::ChunkRefObject> out;
    for (const auto& r : it->second.ref_objects) {
      // Without a relation in the request, each reference passes.
      if (!req.relation || r.relation == *req.relation) out.push_back(r);
    }
    co_return out;
  }

 private:
  HalvoResult<void> insert(const ndc::NdcInsertChunkRequest& req) {
    std::unique_lock g(t_->lock);
    auto it = t_->chunks.find(req.chunk_id);
    if (it == t_->chunks.end()) {
      // The limit holds only for new chunks. With a limit of 2, a third chunk is refused, while
      // the first two can still be inserted again to add references.
      if (t_->chunks.size() >= t_->settings.max_entries) {
        return HalvoError(HalvoErrorCode::OutOfLimit,
                          fmt::format("mem tracker insert_chunk: table full at {} chunks, chunk={}",
                                      t_->settings.max_entries, req.chunk_id.to_string()));
      }
      it = t_->chunks.emplace(req.chunk_id, Entry{}).first;
      it->second.state = req.state;
    }
    // A known chunk keeps its state and positions; its references grow.
    if (req.ref_objects) it->second.ref_objects.insert(req.ref_objects->begin(), req.ref_objects->end());
    return tolm_base::halvo_ok();
  }

  // Returns the state before the change. The check against the expected state and the change
  // happen under one lock, so no other update can come between them. For a Pending chunk, a
  // request that expects Ready fails with Unmatch and leaves it Pending; without an expected
  // state, the new one is set whatever the old one was.
  HalvoResult<ChunkState> update_state(const ndc::NdcUpdateChunkStateRequest& req) {
    std::unique_lock g(t_->lock);
    auto it = t_->chunks.find(req.chunk_id);
    if (it == t_->chunks.end()) return not_cached();
    const ChunkState before = it->second.state;
    if (req.current_state && *req.current_state != before) {
      return HalvoError(HalvoErrorCode::Unmatch,
                        fmt::format("update chunk state but not match, cur={}, expect={}", debug_name(before),
                                    debug_name(*req.current_state)));
    }
    it->second.state = req.state;
    return before;
  }

  // Takes no lock itself: the callers hold it already, and a shared_mutex must not be locked again
  // by the thread that owns it.
  std::optional<ndc::NdcChunkData> find(const ndc::NdcGetChunkRequest& req) const {
    auto it = t_->chunks.find(req.chunk_id);
    if (it == t_->chunks.end()) return std::nullopt;
    return t_->record(req.chunk_id, it->second, req.flags);
  }

  std::shared_ptr<Table> t_;
};

// The tracker side of the same table. Ids come as strings and are parsed before the lock is taken,
// so a malformed one fails without touching the table.
class MemTrackerCache final : public trk::TrackerCache {
 public:
  explicit MemTrackerCache(std::shared_ptr<Table> t) : t_(std::move(t)) {}

  std::unique_ptr<trk::TrackerCache> clone_handle() const override { return std::make_unique<MemTrackerCache>(t_); }

  CacheTask<void> add_position(const trk::TrackerAddPositionRequest& req) override { co_return add(req); }
  CacheTask<uint64_t> remove_position(const trk::TrackerRemovePositionRequest& req) override { co_return remove(req); }
  CacheTask<std::vector<trk::TrackerPositionData>> get_positions(const trk::TrackerGetPositionRequest& req) override {
    co_return list(req);
  }

 private:
  HalvoResult<void> add(const trk::TrackerAddPositionRequest& req) {
    HALVO_TRY(ChunkId id, ChunkId::from_str(req.id));
    std::unique_lock g(t_->lock);
    auto it = t_->chunks.find(id);
    // Checked before the kind of position, so an unknown chunk is an error even for a kind that
    // isn't kept.
    if (it == t_->chunks.end()) return not_cached();
    auto range = range_of(req.pos, id);
    // Kinds without a byte range (a device, the chunk manager) are not kept.
    if (!range) return tolm_base::halvo_ok();
    // The set's insert tells in one step whether the range was there. LocalChunkWriter relies on
    // the AlreadyExists code to accept a repeated write.
    if (!it->second.positions.insert(std::move(*range)).second) {
      return HalvoError(HalvoErrorCode::AlreadyExists,
                        fmt::format("mem tracker add_position: id={} has pos={} already", req.id, req.pos.debug_string()));
    }
    return tolm_base::halvo_ok();
  }

  HalvoResult<uint64_t> remove(const trk::TrackerRemovePositionRequest& req) {
    HALVO_TRY(ChunkId id, ChunkId::from_str(req.id));
    std::unique_lock g(t_->lock);
    auto it = t_->chunks.find(id);
    if (it == t_->chunks.end()) return not_cached();
    auto& positions = it->second.positions;
    // No position in the request means all of them; the count is taken before the clear.
    if (!req.pos) {
      const uint64_t n = positions.size();
      positions.clear();
      return n;
    }
    auto range = range_of(*req.pos, id);
    // A kind that is never stored can't be found, so nothing is removed and the count is 0.
    if (!range) return uint64_t{0};
    return uint64_t{positions.erase(*range)};
  }

  // An unknown chunk is an error, while a known chunk without positions gives an empty list.
  HalvoResult<std::vector<trk::TrackerPositionData>> list(const trk::TrackerGetPositionRequest& req) {
    HALVO_TRY(ChunkId id, ChunkId::from_str(req.id));
    std::shared_lock g(t_->lock);
    auto it = t_->chunks.find(id);
    if (it == t_->chunks.end()) return not_cached();
    std::vector<trk::TrackerPositionData> out;
    out.reserve(it->second.positions.size());
    // Entries come out sorted by path, then begin, then end. The table holds no direction, so
    // Store is filled in for each, and whole-file positions come back as ranges too.
    for (const auto& [path, begin, end] : it->second.positions) {
      trk::TrackerPositionData d;
      d.pos = trk::TrackerPostion(trk::TrackerPostion::FileRange{trk::PostionFileRange{path, begin, end}});
      d.direction = trk::TrackerDirection::Store;
      out.push_back(std::move(d));
    }
    return out;
  }

  std::shared_ptr<Table> t_;
};

}  // namespace

MemTracker::MemTracker(MemTrackerSettings settings) : table_(std::make_shared<Table>(settings)) {}

// Each handle shares ownership of the table, so it stays usable after the MemTracker itself is
// gone. The same holds for the tracker handle below.
std::unique_ptr<ndc::NdcStore> MemTracker::clone_as_ndc() const { return std::make_unique<MemNdc>(table_); }

std::unique_ptr<trk::TrackerCache> MemTracker::clone_as_tracker() const {
  return std::make_unique<MemTrackerCache>(table_);
}

// Counts chunks, not positions. Other handles may change the number as soon as the lock is
// released.
size_t MemTracker::size() const {
  std::shared_lock g(table_->lock);
  return table_->chunks.size();
}

}  // namespace tolm_yro::ndn::utils
