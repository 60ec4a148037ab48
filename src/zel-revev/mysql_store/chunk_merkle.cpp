// Merkle records of stored chunks. They go to the second connection when the
// store has one, like the chunk references.

#include "zel_revev/mysql_store/chunk_merkle.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/core.h>

#include "mysql_store/store_impl.h"
#include "tolm_base/log/log.h"

namespace zel_revev::mysql_store {

namespace {
constexpr std::string_view kTarget = "zel_revev::mysql_store";
}  // namespace

// The row key is the hash of the chunk id followed by the chunk size, so one chunk can have a
// record for each size. Readers and writers must build it identically, or stored rows can't be
// found.
HashValue chunk_merkle_key(const ChunkId& chunk, uint32_t chunk_size) {
  std::array<uint8_t, ChunkId::kLen + 4> b{};
  std::copy(chunk.as_array().begin(), chunk.as_array().end(), b.begin());
  // Shifting writes the size least significant byte first on any host: 4 MiB, 0x00400000, becomes
  // 00 00 40 00.
  for (size_t i = 0; i < 4; ++i) b[ChunkId::kLen + i] = static_cast<uint8_t>(chunk_size >> (8 * i));
  return tolm_base::hash_data(b);
}

// A row lacking either column is InvalidData and is logged. Missing node bytes differ from empty
// ones: an empty vector passes, which get_merkle_hash relies on.
HalvoResult<ChunkMerkleRecord> decode_chunk_merkle_row(std::optional<std::string_view> merkle_hash,
                                                       std::optional<std::vector<uint8_t>> merkle_data) {
  if (!merkle_hash) {
    TOLM_ERROR(kTarget, "ChunkMerkleRecord::decode/merkle_hash error: no root in the row");
    return HalvoError(HalvoErrorCode::InvalidData, "ChunkMerkleRecord::decode/merkle_hash error: no root in the row");
  }
  if (!merkle_data) {
    TOLM_ERROR(kTarget, "ChunkMerkleRecord::decode/merkle_data error: no node bytes in the row");
    return HalvoError(HalvoErrorCode::InvalidData,
                      "ChunkMerkleRecord::decode/merkle_data error: no node bytes in the row");
  }
  HALVO_TRY(HashValue root, HashValue::from_str(*merkle_hash));
  return ChunkMerkleRecord{root, std::move(*merkle_data)};
}

namespace {

// An empty result has two meanings: the column has no value and err is untouched, or reading it
// failed and err is set. Callers must check err before they treat the result as a missing value.
std::optional<std::string> text_or_none(const SqlRow& row, std::string_view col, HalvoResult<void>& err) {
  if (!row.has_value(col)) return std::nullopt;
  auto t = row.get_text(col);
  if (!t.ok()) {
    err = std::move(t).error();
    return std::nullopt;
  }
  return std::move(*t);
}

}  // namespace

// Returns the roots in the order of the input, repeats included. One chunk without a record fails
// the whole call, and an empty input returns an empty list without a query.
Task<std::vector<std::pair<ChunkId, HashValue>>> MysqlStoreConnection::get_merkle_hash(std::vector<ChunkId> chunks,
                                                                                        uint32_t chunk_size) {
  // One statement per batch of chunks, not one per chunk: an arbitration
  // reads the roots of a whole contract.
  constexpr size_t kBatch = 256;
  std::vector<std::pair<ChunkId, HashValue>> out;
  out.reserve(chunks.size());
  // 600 chunks run as three statements, covering 0 to 256, 256 to 512 and 512 to 600.
  for (size_t from = 0; from < chunks.size(); from += kBatch) {
    const size_t to = std::min(chunks.size(), from + kBatch);
    Statement st("select hash, merkle_hash from chunk_merkle where hash in (");
    std::vector<std::string> keys;
    for (size_t i = from; i < to; ++i) {
      keys.push_back(chunk_merkle_key(chunks[i], chunk_size).to_hex_string());
      // The comma depends on from, not on 0, because each batch begins a new list; three keys give
      // "?, ?, ?".
      st.sql += i == from ? "?" : ", ?";
      st.params.emplace_back(keys.back());
    }
    st.sql += ")";
    HALVO_CO_TRY(auto rows, co_await impl_->all(Which::Second, std::move(st)));
    // SQL promises no row order for an "in" list and returns a row once even if its key is listed
    // twice, so rows are looked up by key. The optional keeps a row with a null root apart from no
    // row at all.
    std::map<std::string, std::optional<std::string>> found;
    for (const auto& row : rows) {
      HALVO_CO_TRY(auto key, row.get_text("hash"));
      HalvoResult<void> err;
      auto text = text_or_none(row, "merkle_hash", err);
      HALVO_CO_CHECK(std::move(err));
      found[std::move(key)] = std::move(text);
    }
    for (size_t i = from; i < to; ++i) {
      auto it = found.find(keys[i - from]);
      if (it == found.end()) {
        co_return HalvoError(HalvoErrorCode::NotFound,
                             fmt::format("MysqlStore::get_merkle_hash/chunk error: no merkle record of chunk {} for "
                                         "chunk size {}",
                                         chunks[i].to_string(), chunk_size));
      }
      // The query doesn't fetch merkle_data, so an empty vector stands in to pass the decoder's
      // check. A null root still fails there as InvalidData, unlike the NotFound above.
      auto rec = decode_chunk_merkle_row(it->second ? std::optional<std::string_view>(*it->second) : std::nullopt,
                                         std::vector<uint8_t>());
      HALVO_CO_CHECK(rec);
      out.emplace_back(chunks[i], rec->merkle_hash);
    }
  }
  co_return out;
}

Task<ChunkMerkleRecord> MysqlStoreConnection::get_chunk_merkle(ChunkId chunk, uint32_t chunk_size) {
  Statement st = sql_stmt("select merkle_hash, merkle_data from chunk_merkle where hash = ?",
                          chunk_merkle_key(chunk, chunk_size).to_hex_string());
  HALVO_CO_TRY(SqlRow row, co_await impl_->one(Which::Second, std::move(st)));
  HalvoResult<void> err;
  auto text = text_or_none(row, "merkle_hash", err);
  HALVO_CO_CHECK(std::move(err));
  // Stays unset for a null column, so the decoder refuses the row instead of returning a record
  // without nodes.
  std::optional<std::vector<uint8_t>> data;
  if (row.has_value("merkle_data")) {
    HALVO_CO_TRY(auto bytes, row.get_bytes("merkle_data"));
    data = std::move(bytes);
  }
  co_return decode_chunk_merkle_row(text ? std::optional<std::string_view>(*text) : std::nullopt, std::move(data));
}

// Pages by key and not by offset: the caller passes last_key back as after, and rows added or
// removed between calls don't shift the next page. A chunk can turn up more than once, as rows are
// per chunk size.
Task<MysqlStore::ChunkPage> MysqlStore::merkle_chunks_page(std::string after, uint32_t limit) const {
  // The table goes through the second pool when there is one.
  const RevevSqlPool& pool = second_ ? *second_ : main_;
  HALVO_CO_TRY(auto conn, co_await pool.get_conn());
  Statement st = sql_stmt("select hash, chunk_id from chunk_merkle where hash > ? order by hash limit ?",
                          std::move(after), int64_t{limit});
  HALVO_CO_TRY(auto rows, co_await conn.query_all(std::move(st)));
  ChunkPage page;
  for (const auto& row : rows) {
    // Overwritten by each row; with the rows sorted by hash it ends as the greatest key of the
    // page.
    HALVO_CO_TRY(page.last_key, row.get_text("hash"));
    HALVO_CO_TRY(auto text, row.get_text("chunk_id"));
    HALVO_CO_TRY(auto id, ChunkId::from_str(text));
    page.chunks.push_back(id);
  }
  co_return page;
}

namespace {

// The verb becomes part of the SQL text, so it must be a fixed word from the code; the values are
// all bound as parameters. Root and key are stored as hex text, the form the readers query and
// decode.
Statement chunk_merkle_write(std::string_view verb, const ChunkId& chunk, uint32_t chunk_size, const HashValue& root,
                             std::vector<uint8_t> merkle_data) {
  return sql_stmt(std::string(verb) +
                      " into chunk_merkle (hash, chunk_id, chunk_size, merkle_hash, merkle_data) values (?, ?, ?, ?, ?)",
                  chunk_merkle_key(chunk, chunk_size).to_hex_string(), chunk.to_string(), int64_t{chunk_size},
                  root.to_hex_string(), db_helper::SqlBytes{std::move(merkle_data)});
}

}  // namespace

// A plain insert never overwrites a record that is already there; replace_chunk_merkle is the call
// for that.
Task<void> MysqlStoreConnection::add_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                                  std::vector<uint8_t> merkle_data) {
  Statement st = chunk_merkle_write("insert", chunk, chunk_size, root, std::move(merkle_data));
  HALVO_CO_CHECK(co_await impl_->exec(Which::Second, std::move(st)));
  co_return tolm_base::halvo_ok();
}

// MySQL's replace deletes a row that clashes on a primary or unique key and then inserts the new
// one, so every column comes from this call and nothing of the old record is merged in.
Task<void> MysqlStoreConnection::replace_chunk_merkle(ChunkId chunk, uint32_t chunk_size, HashValue root,
                                                      std::vector<uint8_t> merkle_data) {
  Statement st = chunk_merkle_write("replace", chunk, chunk_size, root, std::move(merkle_data));
  HALVO_CO_CHECK(co_await impl_->exec(Which::Second, std::move(st)));
  co_return tolm_base::halvo_ok();
}

}  // namespace zel_revev::mysql_store
