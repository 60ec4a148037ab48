#pragma once
// The named-data cache: file records and chunk records (a chunk's state, its
// trans sessions and the objects it is recorded for). The object stack keeps
// it in MySQL; a transport opened without one keeps chunks in memory. Both
// answer this one contract.
//
// The operations take their request by reference: keep it in a named
// variable across the co_await.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_util/cache/cache_task.h"
#include "tolm_util/cache/named_data_cache.h"

namespace tolm_util::cache::ndc_store {

using tolm_util::cache::Task;

using tolm_base::ChunkId;
using tolm_base::ChunkState;
using tolm_base::File;
using tolm_base::FileId;
using tolm_base::ObjectId;
using tolm_util::cache::named_data_cache::ChunkObjectRelation;

// Lookup flags: bit 2 asks for the quick hashes (or trans sessions), bit 4
// for the dirs (or ref objects).
inline constexpr uint32_t kNdcWithQuickHash = 2;
inline constexpr uint32_t kNdcWithDirs = 4;

struct FileDirRef {
  ObjectId dir_id;
  std::string inner_path;
  friend bool operator==(const FileDirRef&, const FileDirRef&) = default;
};

struct NdcFileData {
  FileId file_id;
  std::string hash;
  uint64_t length = 0;
  uint32_t flags = 0;
  std::optional<ObjectId> owner;
  std::optional<std::vector<std::string>> quick_hash;
  std::optional<std::vector<FileDirRef>> dirs;
  friend bool operator==(const NdcFileData&, const NdcFileData&) = default;
};

struct NdcInsertFileRequest {
  ObjectId file_id;
  File file;
  std::optional<std::vector<std::string>> quick_hash;
  std::optional<std::vector<FileDirRef>> dirs;
  uint32_t flags = 0;
};

struct NdcRemoveFileRequest {
  ObjectId file_id;
};

struct NdcGetFileByHashRequest {
  std::string hash;
  uint32_t flags = 0;
};

struct NdcGetFileByIdRequest {
  uint32_t flags = 0;
  ObjectId file_id;
};

struct NdcSelectFileByQuickHashRequest {
  std::string hash;
  uint64_t length = 0;  // 0: any length
  uint32_t flags = 0;
};

struct NdcGetFilesByChunkRequest {
  uint32_t flags = 0;
  ChunkId chunk_id;
};

struct ChunkRefObject {
  ObjectId object_id;
  ChunkObjectRelation relation = ChunkObjectRelation::Unknown;
  friend bool operator==(const ChunkRefObject&, const ChunkRefObject&) = default;
};

struct NdcChunkData {
  ChunkId chunk_id;
  ChunkState state = ChunkState::Unknown;
  uint32_t flags = 0;
  int64_t insert_time = 0;
  int64_t update_time = 0;
  int64_t last_access_time = 0;
  std::optional<std::vector<std::string>> trans_sessions;
  std::optional<std::vector<ChunkRefObject>> ref_objects;
  friend bool operator==(const NdcChunkData&, const NdcChunkData&) = default;
};

struct NdcInsertChunkRequest {
  ChunkId chunk_id;
  ChunkState state = ChunkState::Unknown;
  uint32_t flags = 0;
  std::optional<std::vector<std::string>> trans_sessions;
  std::optional<std::vector<ChunkRefObject>> ref_objects;
};

struct NdcRemoveChunkRequest {
  ChunkId chunk_id;
};

struct NdcUpdateChunkStateRequest {
  ChunkId chunk_id;
  ChunkState state = ChunkState::Unknown;
  std::optional<ChunkState> current_state;
};

struct NdcUpdateChunkRefsRequest {
  ChunkId chunk_id;
  std::vector<ChunkRefObject> add_list;
  std::vector<ChunkRefObject> remove_list;
};

struct NdcExistsChunkRequest {
  std::vector<ChunkId> chunk_list;
  std::vector<ChunkState> states;
};

struct NdcGetChunkRequest {
  uint32_t flags = 0;
  ChunkId chunk_id;
};

struct NdcGetChunkRefObjectsRequest {
  ChunkId chunk_id;
  std::optional<ChunkObjectRelation> relation;
};

class NdcStore {
 public:
  virtual ~NdcStore() = default;
  virtual std::unique_ptr<NdcStore> clone_handle() const = 0;
  virtual Task<void> insert_file(const NdcInsertFileRequest& req) = 0;
  virtual Task<uint64_t> remove_file(const NdcRemoveFileRequest& req) = 0;
  // Has no behaviour in this system; a store fails it as an ordinary error
  // (the MySQL one with NotImplement "not yet implemented") or lets it pass.
  virtual Task<void> unimplemented_operation() = 0;
  virtual Task<std::optional<NdcFileData>> get_file_by_hash(const NdcGetFileByHashRequest& req) = 0;
  virtual Task<std::optional<NdcFileData>> get_file_by_id(const NdcGetFileByIdRequest& req) = 0;
  virtual Task<std::vector<NdcFileData>> select_files_by_quick_hash(const NdcSelectFileByQuickHashRequest& req) = 0;
  virtual Task<std::vector<NdcFileData>> get_files_by_chunk(const NdcGetFilesByChunkRequest& req) = 0;
  virtual Task<std::vector<FileDirRef>> get_dirs_by_file(const NdcGetFileByIdRequest& req) = 0;
  // A known chunk keeps its state and flags; the request's references
  // (and trans sessions) are added to what it has.
  virtual Task<void> insert_chunk(const NdcInsertChunkRequest& req) = 0;
  // The number of chunk records removed, 0 or 1.
  virtual Task<uint64_t> remove_chunk(const NdcRemoveChunkRequest& req) = 0;
  // Sets the state and answers the state before the update. With a
  // `current_state`, a chunk in another state is left as it is and the
  // answer is Unmatch; an unknown chunk is NotFound.
  virtual Task<ChunkState> update_chunk_state(const NdcUpdateChunkStateRequest& req) = 0;
  virtual Task<void> update_chunk_ref_objects(const NdcUpdateChunkRefsRequest& req) = 0;
  virtual Task<std::vector<bool>> exists_chunks(const NdcExistsChunkRequest& req) = 0;
  // None for a chunk without a record.
  virtual Task<std::optional<NdcChunkData>> get_chunk(const NdcGetChunkRequest& req) = 0;
  virtual Task<std::vector<std::optional<NdcChunkData>>> get_chunks(const std::vector<NdcGetChunkRequest>& reqs) = 0;
  virtual Task<std::vector<ChunkRefObject>> get_chunk_ref_objects(const NdcGetChunkRefObjectsRequest& req) = 0;
};

}  // namespace tolm_util::cache::ndc_store
