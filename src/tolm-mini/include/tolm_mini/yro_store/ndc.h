/*
 * Keeps file and chunk records in MySQL behind the NdcStore interface, so callers need not know
 * about SQL. An operation takes a request and works on a connection from the store's pool; reads
 * turn rows into records through the *_from_row functions, and the larger writes run a private
 * *_body function inside a transaction. The static query helpers take the connection as a
 * parameter, so reads and writes can share one. The tables must exist first, so init comes before
 * the other operations.
 */
#pragma once
// The NDC store of the object stack: file records (tables `file`,
// `file_quick_hash`, `file_dirs`) and chunk records (`chunk`, `chunk_trans`,
// `chunk_ref`) in MySQL.
//
// The operations take their request by reference: keep it in a named
// variable across the co_await.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/dir_desc.h"
#include "tolm_mini/yro_store/db_helper.h"
#include "tolm_mini/yro_store/store_util.h"
#include "tolm_util/cache/named_data_cache.h"
#include "tolm_util/cache/ndc_store.h"

namespace tolm_mini::yro_store::ndc {

using db_helper::SqlConnection;
using db_helper::SqlPool;
using db_helper::SqlRow;
using db_helper::Task;
using tolm_base::ChunkId;
using tolm_base::ChunkState;
using tolm_base::DirId;
using tolm_base::File;
using tolm_base::FileId;
using tolm_base::ObjectId;
using tolm_util::cache::named_data_cache::ChunkObjectRelation;

// The records and the interface are tolm-util's, so the transport can use
// them without this component.
using tolm_util::cache::ndc_store::kNdcWithQuickHash;
using tolm_util::cache::ndc_store::kNdcWithDirs;
using tolm_util::cache::ndc_store::FileDirRef;
using tolm_util::cache::ndc_store::NdcFileData;
using tolm_util::cache::ndc_store::NdcInsertFileRequest;
using tolm_util::cache::ndc_store::NdcRemoveFileRequest;
using tolm_util::cache::ndc_store::NdcGetFileByHashRequest;
using tolm_util::cache::ndc_store::NdcGetFileByIdRequest;
using tolm_util::cache::ndc_store::NdcSelectFileByQuickHashRequest;
using tolm_util::cache::ndc_store::NdcGetFilesByChunkRequest;
using tolm_util::cache::ndc_store::ChunkRefObject;
using tolm_util::cache::ndc_store::NdcChunkData;
using tolm_util::cache::ndc_store::NdcInsertChunkRequest;
using tolm_util::cache::ndc_store::NdcRemoveChunkRequest;
using tolm_util::cache::ndc_store::NdcUpdateChunkStateRequest;
using tolm_util::cache::ndc_store::NdcUpdateChunkRefsRequest;
using tolm_util::cache::ndc_store::NdcExistsChunkRequest;
using tolm_util::cache::ndc_store::NdcGetChunkRequest;
using tolm_util::cache::ndc_store::NdcGetChunkRefObjectsRequest;
using tolm_util::cache::ndc_store::NdcStore;

// The six statements that create the tables, in the order init runs them.
extern const std::string_view kFileTableSql;
// A file can have several quick hashes (query_quick_hashes returns a list), so they have a table
// of their own.
extern const std::string_view kFileQuickHashTableSql;
extern const std::string_view kFileDirsTableSql;
extern const std::string_view kChunkTableSql;
extern const std::string_view kChunkTransTableSql;
extern const std::string_view kChunkRefTableSql;

// The object holds no records itself, just the pool handle and the clock, so stores on copies of
// one pool see the same tables.
class SqlNdcStore : public NdcStore {
 public:
  explicit SqlNdcStore(SqlPool pool);
  // The clock must hold a callable: calling an empty std::function throws std::bad_function_call.
  SqlNdcStore(SqlPool pool, StoreClock clock);

  // Not marked override, unlike the operations below: run it on the concrete store before that is
  // passed on as an NdcStore pointer.
  Task<void> init();

  std::unique_ptr<NdcStore> clone_handle() const override;
  Task<void> insert_file(const NdcInsertFileRequest& req) override;
  Task<uint64_t> remove_file(const NdcRemoveFileRequest& req) override;
  Task<void> unimplemented_operation() override;
  // An empty optional means that no row matched; a damaged row has to surface as InvalidData
  // instead, or it would pass for a missing file.
  Task<std::optional<NdcFileData>> get_file_by_hash(const NdcGetFileByHashRequest& req) override;
  Task<std::optional<NdcFileData>> get_file_by_id(const NdcGetFileByIdRequest& req) override;
  Task<std::vector<NdcFileData>> select_files_by_quick_hash(const NdcSelectFileByQuickHashRequest& req) override;
  Task<std::vector<NdcFileData>> get_files_by_chunk(const NdcGetFilesByChunkRequest& req) override;
  Task<std::vector<FileDirRef>> get_dirs_by_file(const NdcGetFileByIdRequest& req) override;
  Task<void> insert_chunk(const NdcInsertChunkRequest& req) override;
  Task<uint64_t> remove_chunk(const NdcRemoveChunkRequest& req) override;
  Task<ChunkState> update_chunk_state(const NdcUpdateChunkStateRequest& req) override;
  Task<void> update_chunk_ref_objects(const NdcUpdateChunkRefsRequest& req) override;
  // std::vector<bool> packs its bits, so `auto` on an element gives a proxy into the vector; copy
  // it to a bool if it must outlive the vector.
  Task<std::vector<bool>> exists_chunks(const NdcExistsChunkRequest& req) override;
  Task<std::optional<NdcChunkData>> get_chunk(const NdcGetChunkRequest& req) override;
  // The elements are optional so that a chunk without a row can be told from a found one.
  Task<std::vector<std::optional<NdcChunkData>>> get_chunks(const std::vector<NdcGetChunkRequest>& reqs) override;
  Task<std::vector<ChunkRefObject>> get_chunk_ref_objects(const NdcGetChunkRefObjectsRequest& req) override;

  // On a connection the caller holds (with or without a transaction).
  static Task<std::optional<NdcFileData>> query_file_by_id(SqlConnection& conn, std::string file_id, uint32_t flags);
  // The id is taken by value, so a coroutine keeps its own copy across suspensions; `conn` is a
  // reference and must outlive the task.
  static Task<std::vector<std::string>> query_quick_hashes(SqlConnection& conn, std::string file_id);
  static Task<std::vector<FileDirRef>> query_dirs(SqlConnection& conn, std::string file_id);
  // Both parameters must name the same chunk: `chunk_id` is its text, `id` the typed form that
  // chunk_data_from_row needs beside the row.
  static Task<std::optional<NdcChunkData>> query_chunk(SqlConnection& conn, std::string chunk_id, ChunkId id);
  static Task<void> insert_ref_objects(SqlConnection& conn, std::string chunk_id, std::vector<ChunkRefObject> list);
  static Task<std::vector<std::string>> query_ref_object_ids(SqlConnection& conn, std::string chunk_id,
                                                             ChunkObjectRelation relation);
  static Task<std::vector<ChunkRefObject>> query_ref_objects(SqlConnection& conn, std::string chunk_id,
                                                             std::optional<ChunkObjectRelation> relation);
  static Task<std::vector<std::string>> query_trans_sessions(SqlConnection& conn, std::string chunk_id);

 private:
  // The bodies of the write operations, run inside their transaction.
  Task<void> insert_file_body(SqlConnection& conn, const NdcInsertFileRequest& req, const std::string& file_id,
                              const std::string& hash, uint64_t length);
  // Statements must go through `conn`: one sent on another pool connection would be outside the
  // transaction and survive its rollback. The id is a reference here, so the caller keeps it alive
  // until the task ends.
  Task<uint64_t> remove_file_body(SqlConnection& conn, const std::string& file_id);
  Task<void> insert_chunk_body(SqlConnection& conn, const NdcInsertChunkRequest& req, const std::string& chunk_id);
  Task<uint64_t> remove_chunk_body(SqlConnection& conn, const std::string& chunk_id);
  Task<void> update_refs_body(SqlConnection& conn, const NdcUpdateChunkRefsRequest& req, const std::string& chunk_id);

  SqlPool pool_;
  StoreClock clock_;
};

// Stored rows back into records (also fed by the fuzzer).
[[nodiscard]] tolm_base::HalvoResult<NdcFileData> file_data_from_row(const SqlRow& row);
[[nodiscard]] tolm_base::HalvoResult<FileDirRef> dir_ref_from_row(const SqlRow& row);
[[nodiscard]] tolm_base::HalvoResult<NdcChunkData> chunk_data_from_row(const SqlRow& row, const ChunkId& id);

// The flags word as its INTEGER column holds it: the same 32 bits, signed.
inline int64_t flags_column(uint32_t flags) { return static_cast<int32_t>(flags); }
// The mask undoes the sign extension: flags 0x80000000 are stored as -2147483648, which widens to
// 0xFFFFFFFF80000000 and is cut back to 0x80000000. Bits above the low 32 are dropped without an
// error.
inline uint32_t flags_from_column(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu); }

}  // namespace tolm_mini::yro_store::ndc
