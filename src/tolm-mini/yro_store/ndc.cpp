/*
 * Keeps file records in three SQL tables: the main row, its quick hashes, and the dirs that refer
 * to it. Writes take one connection from the pool and run a body coroutine between begin and
 * commit, rolling back when the body fails, so a file and its side rows change together. Reads
 * turn rows into typed data and add quick hashes or dirs when the request flags ask for them. The
 * tables have no foreign keys, so this code alone keeps them in step. On a new database init must
 * run before the other operations.
 */
#include "tolm_mini/yro_store/ndc.h"

#include <fmt/core.h>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "yro_store/ndc_impl.h"

namespace tolm_mini::yro_store::ndc {

using db_helper::sql_stmt;
using db_helper::Statement;
using tolm_base::halvo_ok;

// Both hash and file_id are unique, so one content has one id and the reverse; an insert that
// repeats either fails as a duplicate, which insert_file_body then sorts out. As IF NOT EXISTS
// skips a table that is there, a column changed here does not reach existing databases.
const std::string_view kFileTableSql =
    "\nCREATE TABLE IF NOT EXISTS file (\n"
    "    hash char(64) PRIMARY KEY NOT NULL UNIQUE,\n"
    "    file_id char(45) NOT NULL UNIQUE,\n"
    "    length BIGINT NOT NULL,\n"
    "    owner char(45) DEFAULT NULL,\n"
    "\n"
    "    insert_time BIGINT NOT NULL,\n"
    "    update_time BIGINT NOT NULL,\n"
    "\n"
    "    flags INTEGER DEFAULT 0,\n"
    "    index file_main_table_file_id_index(file_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// The key is the pair of hash and length, so one quick hash may stand for several files as long as
// their lengths differ. The index on file_id serves the lookups and deletes by file.
const std::string_view kFileQuickHashTableSql =
    "\nCREATE TABLE IF NOT EXISTS file_quick_hash (\n"
    "    hash char(64) NOT NULL,\n"
    "    length BIGINT NOT NULL,\n"
    "    file_id char(45) NOT NULL,\n"
    "    PRIMARY KEY(hash, length),\n"
    "    index file_quick_hash_table_file_id_index(file_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// One file may appear in the same dir under several paths, so the path is part of the key. The key
// holds its 64 character hash, since the path itself can take 256 * 3 = 768 bytes in MySQL's
// three-byte utf8. The index on dir_id is there because the key starts with file_id and cannot
// serve a search by dir alone.
const std::string_view kFileDirsTableSql =
    "\nCREATE TABLE IF NOT EXISTS file_dirs (\n"
    "    file_id char(45) NOT NULL,\n"
    "    dir_id char(45) NOT NULL,\n"
    "    inner_path_hash char(64) NOT NULL,\n"
    "    inner_path varchar(256) NOT NULL,\n"
    "    PRIMARY KEY(file_id, dir_id, inner_path_hash),\n"
    "    index file_dirs_table_dir_index(dir_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

SqlNdcStore::SqlNdcStore(SqlPool pool) : SqlNdcStore(std::move(pool), default_store_clock()) {}

// The clock is passed in so that a caller can decide the times written to insert_time and
// update_time.
SqlNdcStore::SqlNdcStore(SqlPool pool, StoreClock clock) : pool_(std::move(pool)), clock_(std::move(clock)) {}

// The new store gets copies of pool_ and clock_ and does not run init again.
std::unique_ptr<NdcStore> SqlNdcStore::clone_handle() const { return std::make_unique<SqlNdcStore>(pool_, clock_); }

// Creates the file tables and the chunk tables one after another on one connection. The first
// failure ends it, and tables made before that stay, because MySQL commits each CREATE TABLE by
// itself.
Task<void> SqlNdcStore::init() {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  const std::string_view tables[] = {kFileTableSql,  kFileQuickHashTableSql, kFileDirsTableSql,
                                     kChunkTableSql, kChunkTransTableSql,    kChunkRefTableSql};
  for (std::string_view sql : tables) {
    TOLM_INFO(kNdcTarget, "will exec: {}", sql);
    auto st = Statement(std::string(sql));
    HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
  }
  TOLM_INFO(kNdcTarget, "init ndc sqlite table success!");
  co_return halvo_ok();
}

Task<void> SqlNdcStore::unimplemented_operation() {
  co_return HalvoError(HalvoErrorCode::NotImplement, "not yet implemented");
}

namespace {

// Drops the slashes at the end and leaves the others: "/a/b//" becomes "/a/b", and "/" becomes
// empty. The check and the insert both use it, so the text that is measured is the text that is
// hashed and stored.
std::string trim_inner_path(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// Checks the texts of the request before a connection is taken, so a bad entry starts no
// transaction. The limits 64 and 256 repeat the column sizes of file_quick_hash.hash and
// file_dirs.inner_path and must change along with them.
HalvoResult<void> check_insert_file(const NdcInsertFileRequest& req) {
  if (req.quick_hash) {
    for (const auto& q : *req.quick_hash) {
      HALVO_CHECK(check_column_text("SqlNdcStore", "insert_file", "quick_hash", q, 64, true));
    }
  }
  if (req.dirs) {
    for (const auto& d : *req.dirs) {
      // The path is measured after trimming: 256 characters and a closing slash count as 256, not
      // 257.
      HALVO_CHECK(check_column_text("SqlNdcStore", "insert_file", "inner_path", trim_inner_path(d.inner_path), 256,
                                    true));
    }
  }
  return {};
}

}  // namespace

// Stores the file row, its quick hashes and its dirs in one transaction. The statements sit in
// insert_file_body so that each of its early returns ends up at the single rollback here.
Task<void> SqlNdcStore::insert_file(const NdcInsertFileRequest& req) {
  HALVO_CO_CHECK(check_insert_file(req));
  std::string file_id = req.file_id.to_string();
  const auto& content = req.file.desc.desc_content;
  std::string hash = content.hash.to_hex_string();
  uint64_t length = content.len;
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto body = co_await insert_file_body(conn, req, file_id, hash, length);
  if (!body.ok()) {
    // If the rollback fails too, its error is returned in place of the one from the body.
    HALVO_CO_CHECK(co_await conn.rollback_transaction());
    co_return std::move(body).error();
  }
  HALVO_CO_CHECK(co_await conn.commit_transaction());
  TOLM_INFO(kNdcTarget, "insert file success! file_id={}, hash={}, len={}", file_id, hash, length);
  co_return halvo_ok();
}

// Runs inside the transaction of insert_file and leaves commit and rollback to it. The file row
// comes first, because its outcome decides whether the quick hashes and dirs may be written under
// this id.
Task<void> SqlNdcStore::insert_file_body(SqlConnection& conn, const NdcInsertFileRequest& req,
                                         const std::string& file_id, const std::string& hash, uint64_t length) {
  // Without an owner the value stays NULL, which file_data_from_row reads back as no owner.
  db_helper::SqlValue owner;
  if (req.file.desc.owner) owner = req.file.desc.owner->to_string();
  // Read once, so both times of a new row are equal.
  auto now = static_cast<int64_t>(clock_());
  auto ins = sql_stmt(
      "\n            INSERT INTO file (hash, file_id, length, owner, insert_time, update_time, flags)"
      "\n            VALUES (?, ?, ?, ?, ?, ?, ?);\n        ",
      hash, file_id, static_cast<int64_t>(length), std::move(owner), now, now, flags_column(req.flags));
  auto r = co_await conn.execute_sql(std::move(ins));
  if (r.ok()) {
    TOLM_INFO(kNdcTarget, "insert file success: hash={}, file={}, len={}", hash, file_id, length);
  } else if (r.error().code() == HalvoErrorCode::AlreadyExists) {
    // The same file again is fine; a row that joins this hash or this id
    // with another file would leave quick hashes and dirs under an id that
    // has no row of its own.
    auto sel = sql_stmt("SELECT hash, file_id FROM file WHERE hash=? OR file_id=?", hash, file_id);
    // At most two rows can match, one by hash and one by id. With (h1, f1) and (h2, f2) stored,
    // inserting (h1, f2) finds both and is refused, while (h1, f1) finds only itself and goes on.
    // The stored row keeps its owner, flags and times in that case.
    HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(sel)));
    for (const auto& row : rows) {
      HALVO_CO_TRY(auto h, row.get_text("hash"));
      HALVO_CO_TRY(auto f, row.get_text("file_id"));
      if (h != hash || f != file_id) {
        co_return HalvoError(HalvoErrorCode::AlreadyExists,
                             fmt::format("SqlNdcStore::insert_file/file_id error: hash {} or file {} belongs to "
                                         "another file: hash={}, file={}",
                                         hash, file_id, h, f));
      }
    }
  } else {
    co_return std::move(r).error();
  }
  if (req.quick_hash) {
    for (const auto& q : *req.quick_hash) {
      // The file's length goes into each row, so that select_files_by_quick_hash can narrow its
      // search by it.
      auto st = sql_stmt(
          "\n                INSERT INTO file_quick_hash (hash, length, file_id)"
          "\n                VALUES (?, ?, ?);\n            ",
          q, static_cast<int64_t>(length), file_id);
      HALVO_CO_CHECK(co_await conn.execute_sql(std::move(st)));
      TOLM_INFO(kNdcTarget, "insert file quick hash: file={}, quick_hash={}, len={}", file_id, q, length);
    }
  }
  if (req.dirs) {
    for (const auto& d : *req.dirs) {
      std::string dir_id = d.dir_id.to_string();
      std::string inner_path = trim_inner_path(d.inner_path);
      // Hashed after trimming, so "a/b" and "a/b/" in the same dir give the same key and the
      // second counts as already there.
      std::string path_hash = tolm_base::hash_data({reinterpret_cast<const uint8_t*>(inner_path.data()),
                                                    inner_path.size()})
                                  .to_hex_string();
      auto st = sql_stmt(
          "\n                INSERT INTO file_dirs (file_id, dir_id, inner_path, inner_path_hash)"
          "\n                VALUES (?, ?, ?, ?);\n            ",
          file_id, dir_id, inner_path, std::move(path_hash));
      // The result is looked at here instead of being passed straight on, because InnoDB undoes
      // only the failed statement on a duplicate key and the transaction can go on. Any other
      // error ends the body and rolls back everything.
      auto dr = co_await conn.execute_sql(std::move(st));
      if (dr.ok()) {
        TOLM_INFO(kNdcTarget, "insert file ref dirs: file={}, dir={}, inner_path={}", file_id, dir_id, inner_path);
      } else if (dr.error().code() != HalvoErrorCode::AlreadyExists) {
        co_return std::move(dr).error();
      }
      // A dir that is there already is passed over; the entries after it
      // are still written.
    }
  }
  co_return halvo_ok();
}

// Returns how many rows left the file table: 1, or 0 if the id is unknown, since file_id is
// unique. An unknown id is no error, and its empty transaction is still committed.
Task<uint64_t> SqlNdcStore::remove_file(const NdcRemoveFileRequest& req) {
  std::string file_id = req.file_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  HALVO_CO_CHECK(co_await conn.begin_transaction());
  auto body = co_await remove_file_body(conn, file_id);
  if (!body.ok()) {
    HALVO_CO_CHECK(co_await conn.rollback_transaction());
    co_return std::move(body).error();
  }
  HALVO_CO_CHECK(co_await conn.commit_transaction());
  TOLM_INFO(kNdcTarget, "remove file success! file_id={}", file_id);
  co_return *body;
}

Task<uint64_t> SqlNdcStore::remove_file_body(SqlConnection& conn, const std::string& file_id) {
  // The id is put into the SQL text below instead of being bound as a value, so this check has to
  // stay ahead of the first statement.
  HALVO_CO_CHECK(check_spliced_id("SqlNdcStore", "remove_file", file_id));
  auto del = Statement(fmt::format("DELETE FROM file WHERE file_id='{}'", file_id));
  HALVO_CO_TRY(auto r, co_await conn.execute_sql(std::move(del)));
  uint64_t n = r.rows_affected;
  // With no file row the side tables are left alone and the caller gets zero.
  if (n == 0) {
    TOLM_INFO(kNdcTarget, "delete file from ndc but not found! file_id={}", file_id);
    co_return uint64_t{0};
  }
  TOLM_INFO(kNdcTarget, "delete file from ndc success! file_id={}, count={}", file_id, n);
  // No foreign key removes these rows along with the file, so both side tables are cleared by
  // hand. Finding none is normal, as a file may be stored without dirs or quick hashes.
  auto dirs = Statement(fmt::format("DELETE FROM file_dirs WHERE file_id='{}';", file_id));
  HALVO_CO_TRY(auto d, co_await conn.execute_sql(std::move(dirs)));
  if (d.rows_affected > 0) {
    TOLM_INFO(kNdcTarget, "delete file ref dirs from ndc success! {}, count={}", file_id, d.rows_affected);
  } else {
    TOLM_INFO(kNdcTarget, "delete file ref dirs from ndc but not found! {}", file_id);
  }
  auto quick = Statement(fmt::format("DELETE FROM file_quick_hash WHERE file_id='{}'", file_id));
  HALVO_CO_TRY(auto q, co_await conn.execute_sql(std::move(quick)));
  if (q.rows_affected > 0) {
    TOLM_INFO(kNdcTarget, "delete file all quick hash from ndc success! {}, count={}", file_id, q.rows_affected);
  } else {
    TOLM_INFO(kNdcTarget, "delete file all quick hash from ndc but not found! {}", file_id);
  }
  // Counts the file row only; deleted dirs and quick hashes are not added.
  co_return n;
}

// Needs the columns of the file table by name, as a SELECT * gives them. A missing or unreadable
// hash, id, length or flags value fails the whole row. The quick hashes and dirs are filled in
// later by complete_file.
HalvoResult<NdcFileData> file_data_from_row(const SqlRow& row) {
  NdcFileData d;
  HALVO_TRY(d.hash, row.get_text("hash"));
  HALVO_TRY(std::string file_id, row.get_text("file_id"));
  HALVO_TRY(d.file_id, FileId::from_str(file_id));
  HALVO_TRY(int64_t length, row.get_i64("length"));
  // Undoes the cast made on insert. A length of 2^63 is stored as a negative BIGINT and comes back
  // as 2^63.
  d.length = static_cast<uint64_t>(length);
  HALVO_TRY(int64_t flags, row.get_i64("flags"));
  d.flags = flags_from_column(flags);
  if (row.has_value("owner")) {
    HALVO_TRY(std::string owner, row.get_text("owner"));
    // An owner text that does not parse leaves the owner unset, while a bad file_id above fails
    // the row.
    auto id = ObjectId::from_str(owner);
    if (id.ok()) d.owner = *id;
  }
  return d;
}

// The text is parsed as a DirId first, so an id of another kind is refused before it is widened to
// a plain object id.
HalvoResult<FileDirRef> dir_ref_from_row(const SqlRow& row) {
  HALVO_TRY(std::string dir_text, row.get_text("dir_id"));
  HALVO_TRY(DirId dir, DirId::from_str(dir_text));
  HALVO_TRY(std::string inner_path, row.get_text("inner_path"));
  return FileDirRef{dir.object_id(), std::move(inner_path)};
}

namespace {

// Fills the lists the flags ask for.
Task<NdcFileData> complete_file(SqlConnection& conn, NdcFileData d, uint32_t flags) {
  if (flags == 0) co_return d;
  std::string file_id = d.file_id.to_string();
  if (flags & kNdcWithQuickHash) {
    // Uses the connection the caller already holds. Asking the pool for another while holding one
    // could leave the request waiting on itself when the pool is at its limit.
    HALVO_CO_TRY(auto q, co_await SqlNdcStore::query_quick_hashes(conn, file_id));
    d.quick_hash = std::move(q);
  }
  if (flags & kNdcWithDirs) {
    HALVO_CO_TRY(auto dirs, co_await SqlNdcStore::query_dirs(conn, file_id));
    d.dirs = std::move(dirs);
  }
  co_return d;
}

// Tells three outcomes apart: a file, no such file, which is a success with an empty optional, and
// a real failure, which is passed on as an error.
Task<std::optional<NdcFileData>> read_one_file(SqlConnection& conn, Statement st, uint32_t flags) {
  auto row = co_await conn.query_one(std::move(st));
  if (!row.ok()) {
    if (row.error().code() == HalvoErrorCode::NotFound) co_return std::optional<NdcFileData>();
    co_return std::move(row).error();
  }
  HALVO_CO_TRY(auto d, file_data_from_row(*row));
  HALVO_CO_TRY(auto full, co_await complete_file(conn, std::move(d), flags));
  co_return std::optional<NdcFileData>(std::move(full));
}

}  // namespace

// Takes the connection as a parameter so that select_files_by_quick_hash can call it for each id
// on the one it holds.
Task<std::optional<NdcFileData>> SqlNdcStore::query_file_by_id(SqlConnection& conn, std::string file_id,
                                                               uint32_t flags) {
  auto st = sql_stmt("\n            SELECT * from file where file_id=?;\n        ", std::move(file_id));
  co_return co_await read_one_file(conn, std::move(st), flags);
}

// The hash is the primary key, so at most one file can match.
Task<std::optional<NdcFileData>> SqlNdcStore::get_file_by_hash(const NdcGetFileByHashRequest& req) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  auto st = sql_stmt("\n            SELECT * from file where hash=?;\n        ", req.hash);
  co_return co_await read_one_file(conn, std::move(st), req.flags);
}

Task<std::optional<NdcFileData>> SqlNdcStore::get_file_by_id(const NdcGetFileByIdRequest& req) {
  std::string file_id = req.file_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  co_return co_await query_file_by_id(conn, std::move(file_id), req.flags);
}

// Works in two steps: the quick hash table gives the file ids, then each id is read from the main
// table with a query of its own. No match is a success with an empty list.
Task<std::vector<NdcFileData>> SqlNdcStore::select_files_by_quick_hash(const NdcSelectFileByQuickHashRequest& req) {
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  Statement st;
  // A length of 0 means any length. With (q, 10, f1) and (q, 20, f2) stored, q with length 10
  // finds f1, and q with length 0 finds both.
  if (req.length > 0) {
    st = sql_stmt("SELECT file_id FROM file_quick_hash WHERE hash=? AND length=?", req.hash,
                  static_cast<int64_t>(req.length));
  } else {
    st = sql_stmt("SELECT file_id FROM file_quick_hash WHERE hash=?", req.hash);
  }
  HALVO_CO_TRY(auto rows, co_await query_all_or_empty(conn, std::move(st)));
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto id, row.get_text("file_id"));
    ids.push_back(std::move(id));
  }
  std::vector<NdcFileData> out;
  if (ids.empty()) {
    TOLM_INFO(kNdcTarget, "select file by quick hash but not found! quickhash={}, len={}", req.hash, req.length);
    co_return out;
  }
  for (const auto& id : ids) {
    HALVO_CO_TRY(auto d, co_await query_file_by_id(conn, id, req.flags));
    // A quick hash row whose file row is gone is logged and passed over, so the result can be
    // shorter than the list of ids and the other files are still returned.
    if (!d) {
      TOLM_ERROR(kNdcTarget, "get file_id from quick_hash but not found in file main table! file_id={}, len={}", id,
                 req.length);
      continue;
    }
    out.push_back(std::move(*d));
  }
  co_return out;
}

// Searches by file_id through the table's second index. No order is asked of the server, so
// callers must not count on one; the same holds for query_dirs.
Task<std::vector<std::string>> SqlNdcStore::query_quick_hashes(SqlConnection& conn, std::string file_id) {
  auto st = sql_stmt("SELECT hash FROM file_quick_hash WHERE file_id=?", std::move(file_id));
  HALVO_CO_TRY(auto rows, co_await query_all_or_empty(conn, std::move(st)));
  std::vector<std::string> out;
  for (const auto& row : rows) {
    HALVO_CO_TRY(auto h, row.get_text("hash"));
    out.push_back(std::move(h));
  }
  co_return out;
}

Task<std::vector<FileDirRef>> SqlNdcStore::query_dirs(SqlConnection& conn, std::string file_id) {
  auto st = sql_stmt("SELECT dir_id, inner_path FROM file_dirs WHERE file_id=?", std::move(file_id));
  HALVO_CO_TRY(auto rows, co_await query_all_or_empty(conn, std::move(st)));
  std::vector<FileDirRef> out;
  for (const auto& row : rows) {
    // One row that cannot be read fails the whole list instead of being left out.
    HALVO_CO_TRY(auto d, dir_ref_from_row(row));
    out.push_back(std::move(d));
  }
  co_return out;
}

// Reads file_dirs alone and ignores the flags of the request. The main table is not asked, so an
// unknown file id is not told apart from a file without dirs.
Task<std::vector<FileDirRef>> SqlNdcStore::get_dirs_by_file(const NdcGetFileByIdRequest& req) {
  std::string file_id = req.file_id.to_string();
  HALVO_CO_TRY(auto conn, co_await pool_.get_conn());
  co_return co_await query_dirs(conn, std::move(file_id));
}

}  // namespace tolm_mini::yro_store::ndc
