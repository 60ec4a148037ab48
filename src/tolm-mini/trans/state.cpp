// The named-data cache and tracker records of the transfer part.
#include "tolm_base/log/log.h"
#include "tolm_mini/trans/chunk_manager_writer.h"
#include "tolm_mini/trans/trans_stack.h"

namespace tolm_mini::trans {

namespace ndc_store = tolm_util::cache::ndc_store;
namespace tracker_cache = tolm_util::cache::tracker_cache;

// Records the chunks of a transfer in the named-data cache and the tracker. track_file enters the
// chunks of a file's list as Unknown, each with a reference to the file, and mark_chunk_stored
// turns one chunk Ready and then adds the chunk manager as its position in the tracker. The cache
// entry under the chunk id is what links the two. An error from the cache or tracker is logged and
// returned, except for a position that already exists.
Task<void> mark_chunk_stored(ndc_store::NdcStore& ndc, tracker_cache::TrackerCache& tracker,
                             const tolm_base::ChunkId& chunk) {
  ndc_store::NdcUpdateChunkStateRequest update;
  update.chunk_id = chunk;
  update.state = tolm_base::ChunkState::Ready;
  auto updated = co_await ndc.update_chunk_state(update);
  if (!updated.ok()) {
    TOLM_ERROR(kStateTarget, "update chunk state error! chyunk={}, {}", chunk.to_string(),
               updated.error().to_string());
    co_return std::move(updated).error();
  }
  tracker_cache::TrackerAddPositionRequest add;
  add.id = chunk.to_string();
  add.pos = tracker_cache::TrackerPostion(tracker_cache::TrackerPostion::ChunkManager{});
  add.direction = tracker_cache::TrackerDirection::Store;
  add.flags = 0;
  auto added = co_await tracker.add_position(add);
  // AlreadyExists counts as success, so marking the same chunk a second time still returns ok.
  if (!added.ok() && added.error().code() != HalvoErrorCode::AlreadyExists) {
    TOLM_ERROR(kStateTarget, "add to tracker failed for {}", added.error().to_string());
    co_return std::move(added).error();
  }
  co_return tolm_base::halvo_ok();
}

// Inserts one by one without rollback: if the third of five chunks fails, the first two entries
// stay. An empty list inserts nothing and succeeds.
Task<void> track_file(ndc_store::NdcStore& ndc, const File& file) {
  HALVO_CO_TRY(ObjectId file_id, file.desc.calculate_id());
  const std::string file_text = file_id.to_string();
  if (!file.body) {
    co_return HalvoError(HalvoErrorCode::InvalidFormat, "file object should has body: " + file_text);
  }
  const auto* list = file.body->content.chunk_list.inner_chunk_list();
  // Null means that the body holds its chunks in some form other than a plain list.
  if (list == nullptr) {
    co_return HalvoError(HalvoErrorCode::NotSupport, "file object should has chunk list: " + file_text);
  }
  for (const auto& chunk : *list) {
    ndc_store::NdcInsertChunkRequest req;
    req.chunk_id = chunk;
    req.state = tolm_base::ChunkState::Unknown;
    req.ref_objects =
        std::vector<ndc_store::ChunkRefObject>{{file_id, tolm_util::cache::named_data_cache::ChunkObjectRelation::FileBody}};
    req.flags = 0;
    auto inserted = co_await ndc.insert_chunk(req);
    if (!inserted.ok()) {
      TOLM_ERROR(kStateTarget, "record file chunk to ndc error! file={}, chunk={}, {}", file_text,
                 chunk.to_string(), inserted.error().to_string());
      co_return std::move(inserted).error();
    }
    TOLM_INFO(kStateTarget, "insert chunk of file to ndc, chunk:{}, file:{}", chunk.to_string(),
              file_text);
  }
  co_return tolm_base::halvo_ok();
}

}  // namespace tolm_mini::trans
