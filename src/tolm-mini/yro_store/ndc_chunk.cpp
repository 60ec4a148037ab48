// The chunk side of the NDC store: tables `chunk`, `chunk_trans` and
// `chunk_ref`.

#include <fmt/format.h>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "yro_store/ndc_impl.h"

namespace tolm_mini::yro_store::ndc {

using db_helper::sql_stmt;
using db_helper::Statement;
using tolm_base::halvo_ok;
using tolm_util::cache::named_data_cache::chunk_object_relation_from_u8;

// The primary key on chunk_id makes a second insert of the same chunk fail with a duplicate key,
// which insert_chunk_body accepts as a chunk already stored. The flags column is a signed 32-bit
// INTEGER, so a value such as 0x80000000 does not fit as it stands: writes go through flags_column
// and reads through flags_from_column.
const std::string_view kChunkTableSql =
    "\nCREATE TABLE IF NOT EXISTS chunk (\n"
    "    chunk_id char(45) PRIMARY KEY NOT NULL UNIQUE,\n"
    "\n"
    "    insert_time BIGINT NOT NULL,\n"
    "    update_time BIGINT NOT NULL,\n"
    "    last_access_time BIGINT NOT NULL,\n"
    "\n"
    "    state TINYINT NOT NULL,\n"
    "    flags INTEGER DEFAULT 0\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// The key holds the hash, 64 hex digits of SHA-256, and not the text, which may take 256
// characters. Storing the same trans_id twice for one chunk therefore meets a duplicate key. No
// foreign key ties the rows to chunk, so remove_chunk_body has to delete them itself.
const std::string_view kChunkTransTableSql =
    "\nCREATE TABLE IF NOT EXISTS chunk_trans (\n"
    "    chunk_id char(45) NOT NULL,\n"
    "    trans_id_hash char(64) NOT NULL,\n"
    "    trans_id varchar(256) NOT NULL,\n"
    "    PRIMARY KEY(chunk_id, trans_id_hash),\n"
    "    index chunk_trans_table_trans_id_index(trans_id_hash)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// The relation is part of the key, so one object may refer to the same chunk once per relation.
// There is no foreign key to chunk: references can be stored for a chunk without a row, and they
// outlive the row unless remove_chunk_body deletes them.
const std::string_view kChunkRefTableSql =
    "\nCREATE TABLE IF NOT EXISTS chunk_ref (\n"
    "    chunk_id char(45) NOT NULL,\n"
    "    object_id char(45) NOT NULL,\n"
    "    relation TINYINT NOT NULL,\n"
    "    PRIMARY KEY(chunk_id, object_id, relation),\n"
    "    index chunk_ref_table_object_id_index(object_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// Maps NotFound to an empty vector, so callers can loop over the rows without a special case.
// Other errors pass through unchanged, which keeps a failed query apart from an empty result.
Task<std::vector<SqlRow>> query_all_or_empty(SqlConnection& conn, Statement st) {
  auto rows = co_await conn.query_all(std::move(st));
  if (!rows.ok() && rows.error().code() == HalvoErrorCode::NotFound) co_return std::vector<SqlRow>();
  co_return rows;
}

namespace {

std::string optional_state(const std::optional<ChunkState>& s) {
  return s ? fmt::format("Some({})", debug_name(*s)) : std::string("None");
}

// The range is checked before the cast because narrowing would wrap: 256 would become 0 and could
// pass for a real state. Values within 0 to 255 that name no state, such as 6, are refused by
// chunk_state_try_from_u8.
HalvoResult<ChunkState> state_from_column(const SqlRow& row) {
  HALVO_TRY(int64_t v, row.get_i64("state"));
  if (v < 0 || v > 255) {
    return HalvoError(HalvoErrorCode::InvalidData, fmt::format("unknown chunk-state: {}", v));
  }
  return tolm_base::objects::chunk::chunk_state_try_from_u8(static_cast<uint8_t>(v));
}

// Hashes the bytes of the text without a terminator. The 32 byte digest gives 64 hex digits, the
// exact width of chunk_trans.trans_id_hash.
std::string hex_sha256(const std::string& text) {
  return tolm_base::hash_data({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).to_hex_string();
}

// Rolls back after a failed body; the rollback's error wins.
template <class T>
Task<T> end_transaction(SqlConnection& conn, HalvoResult<T> body) {
  if (!body.ok()) {
    HALVO_CO_CHECK(co_await conn.rollback_transaction());
    co_return body;
  }
  // A failed commit returns its own error in place of the body's value, so no caller reports a
  // success or a count for a change that was not committed.
  HALVO_CO_CHECK(co_await conn.commit_transaction());
  co_return body;
}

}  // namespace

// The id comes from the caller, since query_chunk does not select chunk_id. The row must hold
// state, flags and the three times; the first column that cannot be read ends the conversion with
// its error. Sessions and references are not filled in here but by complete_chunk.
HalvoResult<NdcChunkData> chunk_data_from_row(const SqlRow& row, const ChunkId& id) {
  NdcChunkData d;
  d.chunk_id = id;
  HALVO_TRY(d.state, state_from_column(row));
  HALVO_TRY(int64_t flags, row.get_i64("flags"));
  d.flags = flags_from_column(flags);
  HALVO_TRY(d.insert_time, row.get_i64("insert_time"));
  HALVO_TRY(d.update_time, row.get_i64("update_time"));
  HALVO_TRY(d.last_access_time, row.get_i64("last_access_time"));
  return d;
}

// Takes the id twice: the text is bound to the statement, the typed value goes into the result. A
// missing row gives an empty optional, while a row with an unreadable state is an error and does
// not count as missing.
Task<std::optional<NdcChunkData>> SqlNdcStore::query_chunk(SqlConnection& conn, std::string chunk_id, ChunkId id) {
  auto st = sql_stmt(
      "\n            SELECT insert_time,update_time,last_access_time,state,flags"
      "\n            FROM chunk WHERE chunk_id=?;\n        ",
      std::move(chunk_id));
  auto row = co_await conn.query_one(std::move(st));
  if (!row.ok()) {
    if (row.error().code() == HalvoErrorCode::NotFound) co_return std::optional<NdcChunkData>();
    co_return std::move(row).error();
  }
  HALVO_CO_TRY(auto d, chunk_data_from_row(*row, id));
  co_return std::optional<NdcChunkData>(std::move(d));
}

// Runs one INSERT per entry and stops at the first real error with the earlier rows already
// written. Both callers in the store therefore run it inside a transaction, which end_transaction
// rolls back.
Task<void> SqlNdcStore::insert_ref_objects(SqlConnection& conn, std::string chunk_id, std::vector<ChunkRefObject> list) {
  for (const auto& e : list) {
    auto st = sql_stmt(
        "\n                INSERT INTO chunk_ref (chunk_id, object_id, relation)"
        "\n                VALUES (?, ?, ?);\n            ",
        chunk_id, e.object_id.to_string(), int64_t{as_u8(e.relation)});
    auto r = co_await conn.execute_sql(std::move(st));
    // AlreadyExists means the same chunk, object and relation are stored already, so a repeated
    // entry in the list or a repeated call changes nothing.
    if (!r.ok() && r.error().code() != HalvoErrorCode::AlreadyExists) co_return std::move(r).error();
  }
  co_return halvo_ok();
}

// Returns the ids as stored text without parsing them. get_files_by_chunk passes that text
// straight on to the file query, whereas query_ref_objects turns it into ObjectId values.
Task<std::vector<std::string>> SqlNdcStore::query_ref_object_ids(SqlConnection& conn, std::string chunk_id,
                                                                 ChunkObjectRelation relation) {
  auto st = sql_stmt("SELECT object_id FROM chunk_ref WHERE chunk_id=? AND relation=?", std::move(chunk_id),
                     int64_t{as_u8(relation)});
  HALVO_CO_TRY(auto rows, co_await query_all_or_empty(conn, std::move(st)));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto id, row.get_text("object_id"));
    out.push_back(std::move(id));
  }
  co_return out;
}

// The two paths treat a malformed object_id differently. Without a relation, the first id that
// does not parse fails the whole call; with a relation, it is logged and skipped, so the result
// can be shorter than the number of rows.
Task<std::vector<ChunkRefObject>> SqlNdcStore::query_ref_objects(SqlConnection& conn, std::string chunk_id,
                                                                 std::optional<ChunkObjectRelation> relation) {
  std::vector<ChunkRefObject> out;
  if (!relation) {
    // Must come before the format call, because the id becomes part of the SQL text here and is
    // not bound as a parameter. Text containing a quote, for example, is refused with InvalidParam
    // and no statement is sent.
    HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "query_ref_objects", chunk_id));
    auto st = Statement(fmt::format("SELECT object_id, relation FROM chunk_ref WHERE chunk_id='{}';", chunk_id));
    HALVO_CO_TRY(auto rows, co_await query_all_or_empty(conn, std::move(st)));
    for (const auto& row : rows) {
      HALVO_CO_TRY(auto text, row.get_text("object_id"));
      HALVO_CO_TRY(auto id, ObjectId::from_str(text));
      HALVO_CO_TRY(int64_t rel, row.get_i64("relation"));
      // The mask keeps the low byte of the signed column, so a stored -1 is looked up as 255. A
      // number that names no relation, such as 7, comes back as Unknown and does not fail the
      // read.
      out.push_back({id, chunk_object_relation_from_u8(static_cast<uint8_t>(rel & 0xFF))});
    }
    co_return out;
  }
  HALVO_CO_TRY(auto ids, co_await query_ref_object_ids(conn, std::move(chunk_id), *relation));
  for (const auto& text : ids) {
    auto id = ObjectId::from_str(text);
    if (!id.ok()) {
      TOLM_ERROR(kNdcTarget, "convert string field to object_id error: {}, {}", text, id.error().to_string());
      continue;
    }
    out.push_back({*id, *relation});
  }
  co_return out;
}

// The query has no ORDER BY, so callers must not rely on the order of the sessions.
Task<std::vector<std::string>> SqlNdcStore::query_trans_sessions(SqlConnection& conn, std::string chunk_id) {
  auto st = sql_stmt("SELECT trans_id FROM chunk_trans WHERE chunk_id=?", std::move(chunk_id));
  HALVO_CO_TRY(auto rows, co_await query_all_or_empty(conn, std::move(st)));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto t, row.get_text("trans_id"));
    out.push_back(std::move(t));
  }
  co_return out;
}

// Follows the FileBody references of the chunk and loads each file with the request's flags;
// DirMeta references are ignored. The file queries run one after another on the same connection,
// and an error from one of them ends the call, discarding the files read so far.
Task<std::vector<NdcFileData>> SqlNdcStore::get_files_by_chunk(const NdcGetFilesByChunkRequest& req) {
  std::string chunk_id = req.chunk_id.to_string();
  std::vector<NdcFileData> out;
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_TRY(auto ids, co_await query_ref_object_ids(conn, chunk_id, ChunkObjectRelation::FileBody));
  for (const auto& file : ids) {
    HALVO_CO_TRY(auto d, co_await query_file_by_id(conn, file, req.flags));
    if (!d) {
      TOLM_ERROR(kNdcTarget, "get file_id from chunk relation but file not found in file main table! chunk={}, file={}",
                 chunk_id, file);
      // Adding a reference does not check that the file exists, so one without a file row is
      // possible. It is logged and left out, and the remaining files are still returned.
      continue;
    }
    TOLM_INFO(kNdcTarget, "get file_id from chunk relation: chunk={}, file={}", chunk_id, file);
    out.push_back(std::move(*d));
  }
  co_return out;
}

Task<void> SqlNdcStore::insert_chunk(const NdcInsertChunkRequest& req) {
  if (req.trans_sessions) {
    for (const auto& t : *req.trans_sessions) {
      // The limit of 256 is the width of chunk_trans.trans_id, so 257 characters are refused with
      // InvalidParam. Checking before a connection is taken means a refused request has written
      // nothing.
      HALVO_CO_CHECK(check_column_text("SqlNdcStore", "insert_chunk", "trans_id", t, 256, true));
    }
  }
  std::string chunk_id = req.chunk_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  // The result is kept whole and not unwrapped with HALVO_CO_TRY: an early return here would skip
  // end_transaction and with it the rollback.
  auto body = co_await insert_chunk_body(conn, req, chunk_id);
  HALVO_CO_CHECK(co_await end_transaction(conn, std::move(body)));
  TOLM_INFO(kNdcTarget, "insert chunk success! chunk={}, state={}", chunk_id, debug_name(req.state));
  co_return halvo_ok();
}

// Expects the transaction begun by insert_chunk. If the chunk exists, its state, flags and times
// stay as they are, but the request's sessions and references are still added. Inserting a Pending
// chunk and then the same chunk as Ready with session t3 leaves it Pending, with t3 stored.
Task<void> SqlNdcStore::insert_chunk_body(SqlConnection& conn, const NdcInsertChunkRequest& req,
                                          const std::string& chunk_id) {
  auto now = static_cast<int64_t>(clock_());
  // Both insert_time and update_time take the same clock reading. The last_access_time starts at
  // 0, which marks a chunk not yet read through get_chunk or get_chunks.
  auto st = sql_stmt(
      "\n            INSERT INTO chunk (chunk_id, insert_time, update_time, last_access_time, state, flags)"
      "\n            VALUES (?, ?, ?, ?, ?, ?);\n        ",
      chunk_id, now, now, int64_t{0}, int64_t{as_u8(req.state)}, flags_column(req.flags));
  // In InnoDB a duplicate key undoes just the failing statement and leaves the transaction open,
  // so the inserts below can go on after AlreadyExists.
  auto r = co_await conn.execute_sql(std::move(st));
  if (r.ok()) {
    TOLM_DEBUG(kNdcTarget, "insert chunk success: chunk={}, state={}, flags={}", chunk_id, debug_name(req.state),
               req.flags);
  } else if (r.error().code() != HalvoErrorCode::AlreadyExists) {
    co_return std::move(r).error();
  }
  if (req.trans_sessions) {
    for (const auto& t : *req.trans_sessions) {
      auto ts = sql_stmt(
          "\n                INSERT INTO chunk_trans (chunk_id, trans_id, trans_id_hash)"
          "\n                VALUES (?, ?, ?);\n            ",
          chunk_id, t, hex_sha256(t));
      auto tr = co_await conn.execute_sql(std::move(ts));
      // A repeated session meets the key on chunk_id and trans_id_hash and is passed over: the
      // list t1, t1, t2 stores two rows.
      if (!tr.ok() && tr.error().code() != HalvoErrorCode::AlreadyExists) co_return std::move(tr).error();
    }
  }
  if (req.ref_objects) HALVO_CO_CHECK(co_await insert_ref_objects(conn, chunk_id, *req.ref_objects));
  co_return halvo_ok();
}

// The returned number counts rows of chunk, so it is 1 or 0; deleted references and sessions
// appear in the log but not in the result.
Task<uint64_t> SqlNdcStore::remove_chunk(const NdcRemoveChunkRequest& req) {
  std::string chunk_id = req.chunk_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto body = co_await remove_chunk_body(conn, chunk_id);
  HALVO_CO_TRY(uint64_t n, co_await end_transaction(conn, std::move(body)));
  TOLM_INFO(kNdcTarget, "remove chunk success! chunk={}", chunk_id);
  co_return n;
}

Task<uint64_t> SqlNdcStore::remove_chunk_body(SqlConnection& conn, const std::string& chunk_id) {
  // This one check covers the three DELETE statements below, which all place the same id in their
  // text.
  HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "remove_chunk", chunk_id));
  auto del = Statement(fmt::format("DELETE FROM chunk WHERE chunk_id='{}'", chunk_id));
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(del)));
  // Without a chunk row the function stops before the other tables, so references stored for such
  // an id stay. It is a success with the value 0, and the transaction is committed with nothing
  // changed.
  if (r.rows_affected == 0) {
    TOLM_INFO(kNdcTarget, "delete chunk from ndc but not found! {}", chunk_id);
    co_return uint64_t{0};
  }
  TOLM_INFO(kNdcTarget, "delete chunk from ndc success! {}", chunk_id);
  auto refs = Statement(fmt::format("DELETE FROM chunk_ref WHERE chunk_id='{}'", chunk_id));
  HALVO_CO_TRY(auto a, co_await conn.execute_sql(std::move(refs)));
  // A count of zero is logged but is no error, since a chunk may have been stored without
  // references. The sessions below are treated the same way.
  if (a.rows_affected > 0) {
    TOLM_INFO(kNdcTarget, "delete chunk ref objects from ndc success! {}, count={}", chunk_id, a.rows_affected);
  } else {
    TOLM_INFO(kNdcTarget, "delete chunk ref objects from ndc but not found! {}", chunk_id);
  }
  auto trans = Statement(fmt::format("DELETE FROM chunk_trans WHERE chunk_id='{}'", chunk_id));
  HALVO_CO_TRY(auto b, co_await conn.execute_sql(std::move(trans)));
  if (b.rows_affected > 0) {
    TOLM_INFO(kNdcTarget, "delete chunk trans sessions from ndc success! {}, count={}", chunk_id, b.rows_affected);
  } else {
    TOLM_INFO(kNdcTarget, "delete chunk trans sessions from ndc but not found! {}", chunk_id);
  }
  co_return uint64_t{1};
}

// Returns the state read before the update, not the new one. The read and the update are separate
// statements without a transaction around them, so another writer can come in between. With
// current_state set, the update's own condition catches that; without it, the write is
// unconditional and the returned state may already be out of date.
Task<ChunkState> SqlNdcStore::update_chunk_state(const NdcUpdateChunkStateRequest& req) {
  std::string chunk_id = req.chunk_id.to_string();
  int64_t state = as_u8(req.state);
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto sel = sql_stmt("\n            SELECT state FROM chunk WHERE chunk_id=?;\n        ", chunk_id);
  auto row = co_await conn.query_one(std::move(sel));
  if (!row.ok()) {
    if (row.error().code() == HalvoErrorCode::NotFound) {
      std::string msg = fmt::format("update chunk state but not found, chunk={}", chunk_id);
      TOLM_INFO(kNdcTarget, "{}", msg);
      co_return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
    }
    co_return std::move(row).error();
  }
  // A stored state that cannot be decoded ends the call here, so such a row is not overwritten
  // even when the request expects no particular state.
  HALVO_CO_TRY(ChunkState read, state_from_column(*row));
  auto now = static_cast<int64_t>(clock_());
  Statement up;
  if (!req.current_state) {
    up = sql_stmt("\n                UPDATE chunk SET state=?, update_time=? WHERE chunk_id=?;\n            ", state, now,
                  chunk_id);
  } else if (*req.current_state == read) {
    // The comparison above used a value that may be stale by now. Repeating it in the WHERE clause
    // lets the server test the state and write the new one in a single step.
    up = sql_stmt("\n                UPDATE chunk SET state=?, update_time=? WHERE chunk_id=? AND state=?;\n            ",
                  state, now, chunk_id, int64_t{as_u8(*req.current_state)});
  } else {
    // A mismatch already visible in the read is reported as Unmatch with both states, and no
    // UPDATE is sent.
    std::string msg =
        fmt::format("update chunk state but not match, cur={}, expect={}", debug_name(read), debug_name(*req.current_state));
    TOLM_INFO(kNdcTarget, "{}", msg);
    co_return HalvoError(HalvoErrorCode::Unmatch, std::move(msg));
  }
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(up)));
  if (r.rows_affected > 0) {
    TOLM_INFO(kNdcTarget, "update chunk state success! chunk={}, cur_state={}, state={}", chunk_id,
              optional_state(req.current_state), debug_name(req.state));
    co_return read;
  }
  // Reached when the row was removed or its state changed after the SELECT. An affected count of 0
  // does not tell the two apart, so the code is NotFound and the message names both causes.
  std::string msg = fmt::format("update chunk state but not found or state unmatch! chunk={}, cur_state={}, state={}",
                                chunk_id, optional_state(req.current_state), debug_name(req.state));
  TOLM_ERROR(kNdcTarget, "{}", msg);
  co_return HalvoError(HalvoErrorCode::NotFound, std::move(msg));
}

Task<void> SqlNdcStore::update_chunk_ref_objects(const NdcUpdateChunkRefsRequest& req) {
  std::string chunk_id = req.chunk_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto body = co_await update_refs_body(conn, req, chunk_id);
  co_return co_await end_transaction(conn, std::move(body));
}

// Removals run before additions, so an entry in both lists is present at the end. Any error
// returned from here, including a refused id in the middle of remove_list, makes end_transaction
// undo the deletes already done.
Task<void> SqlNdcStore::update_refs_body(SqlConnection& conn, const NdcUpdateChunkRefsRequest& req,
                                         const std::string& chunk_id) {
  HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "update_chunk_ref_objects", chunk_id));
  for (const auto& e : req.remove_list) {
    std::string object = e.object_id.to_string();
    HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "update_chunk_ref_objects", object));
    // The relation is written as a quoted number; MySQL converts it before comparing it with the
    // TINYINT column. All three key columns are given, so one entry deletes at most one row.
    auto del = Statement(fmt::format("DELETE FROM chunk_ref WHERE chunk_id='{}' and object_id='{}' AND relation='{}'",
                                     chunk_id, object, as_u8(e.relation)));
    HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(del)));
    if (r.rows_affected > 0) {
      TOLM_INFO(kNdcTarget, "delete chunk ref objects from ndc success! chunk={}, object={}, relation={}", chunk_id,
                object, debug_name(e.relation));
    } else {
      TOLM_INFO(kNdcTarget, "delete chunk ref objects from ndc but not found! chunk={}, object={}, relation={}",
                chunk_id, object, debug_name(e.relation));
    }
  }
  if (!req.add_list.empty()) HALVO_CO_CHECK(co_await insert_ref_objects(conn, chunk_id, req.add_list));
  auto now = static_cast<int64_t>(clock_());
  // The affected count is not looked at: references may be kept for an id without a chunk row, and
  // then this statement matches nothing and still succeeds. It runs for empty lists too.
  auto up = sql_stmt("\n            UPDATE chunk SET update_time=? WHERE chunk_id=?;\n        ", now, chunk_id);
  // A failure here (a deadlock, say) fails the whole change: committing the
  // rest would report a success the server may already have rolled back.
  HALVO_CO_CHECK(co_await conn.execute_sql(std::move(up)));
  TOLM_INFO(kNdcTarget, "update chunk update_time success! chunk={}, update_time={}", chunk_id, now);
  co_return halvo_ok();
}

// Gives one answer per entry of chunk_list, in the same order. True means the chunk has a row and
// its state is one of the requested ones, so a stored chunk in another state counts as false.
Task<std::vector<bool>> SqlNdcStore::exists_chunks(const NdcExistsChunkRequest& req) {
  std::vector<bool> out;
  // No state can match an empty list, and MySQL rejects an empty IN (), so the answer is given
  // without a query.
  if (req.states.empty()) {
    out.assign(req.chunk_list.size(), false);
    co_return out;
  }
  if (req.chunk_list.empty()) co_return out;
  std::vector<int> numbers;
  for (auto s : req.states) numbers.push_back(as_u8(s));
  std::string states = fmt::format("{}", fmt::join(numbers, ","));
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  for (const auto& id : req.chunk_list) {
    std::string text = id.to_string();
    HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "exists_chunks", text));
    // SELECT EXISTS yields one row holding 1 or 0 even when the chunk is absent. That is why an
    // error from query_one can be returned as a real failure, and why the unnamed column is read
    // by position.
    auto st = Statement(fmt::format(
        "\n            SELECT EXISTS(SELECT 1 FROM chunk WHERE chunk_id=\"{}\" AND state IN ({}) LIMIT 1);\n        ",
        text, states));
    // An outage is an error, never "absent": that would start downloads.
    HALVO_CO_TRY(auto row, co_await conn.query_one(std::move(st)));
    HALVO_CO_TRY(int64_t v, row.get_i64_at(0));
    out.push_back(v != 0);
  }
  co_return out;
}

namespace {

// Loads the optional parts the flags ask for. A part that was not requested stays unset, which
// differs from a requested part with no rows: that one is an empty list.
Task<NdcChunkData> complete_chunk(SqlConnection& conn, NdcChunkData d, const std::string& chunk_id, uint32_t flags) {
  if (flags & kNdcWithQuickHash) {
    HALVO_CO_TRY(auto t, co_await SqlNdcStore::query_trans_sessions(conn, chunk_id));
    d.trans_sessions = std::move(t);
  }
  if (flags & kNdcWithDirs) {
    HALVO_CO_TRY(auto refs, co_await SqlNdcStore::query_ref_objects(conn, chunk_id, std::nullopt));
    d.ref_objects = std::move(refs);
  }
  co_return d;
}

}  // namespace

// The record is read before last_access_time is written, so the caller sees the time of the
// previous access, or 0 on the first one.
Task<std::optional<NdcChunkData>> SqlNdcStore::get_chunk(const NdcGetChunkRequest& req) {
  std::string chunk_id = req.chunk_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_TRY(auto found, co_await query_chunk(conn, chunk_id, req.chunk_id));
  if (!found) co_return std::optional<NdcChunkData>();
  HALVO_CO_TRY(auto d, co_await complete_chunk(conn, std::move(*found), chunk_id, req.flags));
  auto now = static_cast<int64_t>(clock_());
  auto up = sql_stmt("\n            UPDATE chunk SET last_access_time=? WHERE chunk_id=?;\n        ", now, chunk_id);
  // A failed time update is dropped on purpose of the condition alone: the data has been read and
  // is returned either way.
  if ((co_await conn.execute_sql(std::move(up))).ok()) {
    TOLM_DEBUG(kNdcTarget, "update chunk last_access_time success! chunk={}, last_access_time={}", chunk_id, now);
  }
  co_return std::optional<NdcChunkData>(std::move(d));
}

// Returns one entry per request in the same order, empty where the chunk has no row. Each
// request's own flags apply, so the same chunk may appear twice with different parts filled in.
// The access times are written by one statement after the loop, so an error during the loop leaves
// them untouched.
Task<std::vector<std::optional<NdcChunkData>>> SqlNdcStore::get_chunks(const std::vector<NdcGetChunkRequest>& reqs) {
  std::vector<std::optional<NdcChunkData>> out;
  out.reserve(reqs.size());
  std::vector<std::string> found_ids;
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  for (const auto& req : reqs) {
    std::string chunk_id = req.chunk_id.to_string();
    HALVO_CO_TRY(auto found, co_await query_chunk(conn, chunk_id, req.chunk_id));
    if (!found) {
      out.emplace_back();
      continue;
    }
    HALVO_CO_TRY(auto d, co_await complete_chunk(conn, std::move(*found), chunk_id, req.flags));
    out.emplace_back(std::move(d));
    HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "get_chunks", chunk_id));
    found_ids.push_back(fmt::format("\"{}\"", chunk_id));
  }
  // With nothing found the list would be empty and IN () is not valid SQL, so the update is left
  // out. An id found twice appears twice in the list, which does no harm.
  if (!found_ids.empty()) {
    auto now = static_cast<int64_t>(clock_());
    std::string joined = fmt::format("{}", fmt::join(found_ids, ","));
    auto up = Statement(fmt::format("UPDATE chunk SET last_access_time={} WHERE chunk_id IN ({});", now, joined));
    if ((co_await conn.execute_sql(std::move(up))).ok()) {
      TOLM_INFO(kNdcTarget, "update chunk last_access_time success! chunk={}, last_access_time={}", joined, now);
    }
  }
  co_return out;
}

// A chunk without references, or without a row of its own, gives an empty list and no error.
// Leaving the relation unset returns the references of every relation.
Task<std::vector<ChunkRefObject>> SqlNdcStore::get_chunk_ref_objects(const NdcGetChunkRefObjectsRequest& req) {
  std::string chunk_id = req.chunk_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  co_return co_await query_ref_objects(conn, std::move(chunk_id), req.relation);
}

}  // namespace tolm_mini::yro_store::ndc
