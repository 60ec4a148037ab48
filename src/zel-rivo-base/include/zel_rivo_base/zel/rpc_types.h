/*
 * Carries chain answers from JSON text into plain structs and table queries the other way. A
 * result type exposes `json_desc()`, the table of names and accessors that `json::read` uses to
 * fill a value-initialized record. A member's C++ type picks its JSON kind, so `std::optional`
 * marks what an answer may omit, and a type `kind_of` doesn't list is taken for a nested record
 * that needs its own `json_desc()`.
 */
#pragma once
// The chain RPC's result records, read strictly (json_record.h), and the
// table query's request record. Integers are signed 64-bit; ids, hashes and
// checksums are held as the hex text received.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel_rivo_base/zel/json_record.h"

namespace zel_rivo_base::zel {

struct GetInfoResult {
  std::string chain_id;
  int64_t head_block_num = 0;
  int64_t last_irreversible_block_num = 0;
  std::string last_irreversible_block_id;
  std::optional<std::string> last_irreversible_block_time;
  static const json::RecordDesc& json_desc();
};

struct GetRawAbiResult {
  std::string account_name;
  std::string code_hash;
  std::string abi_hash;
  // Must be base64-decoded before `AbiDef::from_bytes`, which takes the packed bytes.
  std::string abi;  // base64
  static const json::RecordDesc& json_desc();
};

struct SignedBlockHeader {
  std::string timestamp;
  std::string producer;
  int64_t confirmed = 0;
  std::string previous;
  std::string transaction_mroot;
  std::string action_mroot;
  int64_t schedule_version = 0;
  static const json::RecordDesc& json_desc();
};

struct GetBlockResult {
  std::string timestamp;
  std::string producer;
  int64_t confirmed = 0;
  std::string previous;
  std::string transaction_mroot;
  std::string action_mroot;
  int64_t schedule_version = 0;
  std::string producer_signature;
  std::string id;
  int64_t block_num = 0;
  // An unsigned 32-bit value on the chain: 4000000000 would overflow `int32_t` but fits here.
  int64_t ref_block_prefix = 0;
  static const json::RecordDesc& json_desc();
};

// Kept apart from `GetBlockResult` because `ref_block_num` is not optional, and a listed member
// that is missing fails the whole read.
struct GetBlockInfoResult {
  std::string timestamp;
  std::string producer;
  int64_t confirmed = 0;
  std::string previous;
  std::string transaction_mroot;
  std::string action_mroot;
  int64_t schedule_version = 0;
  std::string producer_signature;
  std::string id;
  int64_t block_num = 0;
  int64_t ref_block_num = 0;
  int64_t ref_block_prefix = 0;
  static const json::RecordDesc& json_desc();
};

struct GetBlockHeaderStateResult {
  std::string id;
  // Read as a nested object through `SignedBlockHeader::json_desc()`.
  SignedBlockHeader header;
  int64_t block_num = 0;
  int64_t dpos_proposed_irreversible_blocknum = 0;
  int64_t dpos_irreversible_blocknum = 0;
  static const json::RecordDesc& json_desc();
};

struct TransactResult {
  std::string transaction_id;
  static const json::RecordDesc& json_desc();
};

struct ReadOnlyTransactResult {
  int64_t head_block_num = 0;
  std::string head_block_id;
  int64_t last_irreversible_block_num = 0;
  std::string last_irreversible_block_id;
  std::string code_hash;
  std::vector<std::string> pending_transactions;
  static const json::RecordDesc& json_desc();
};

// `Row` needs a default constructor and its own `json_desc()`, since the reader appends an empty
// row and then fills it in place.
template <class Row>
struct GetTableRowsResult {
  std::vector<Row> rows;
  bool more = false;
  // When `more` is true, the `lower_bound` for the next query.
  std::string next_key;

  static const json::RecordDesc& json_desc() {
    // Static because `desc` keeps only a span over this array; the order also matters, as a record
    // may arrive as an array of values.
    static const json::FieldDesc fields[] = {
        json::field<&GetTableRowsResult::rows>("rows"),
        json::field<&GetTableRowsResult::more>("more"),
        json::field<&GetTableRowsResult::next_key>("next_key"),
    };
    static const json::RecordDesc desc{"GetTableRowsResult", fields};
    return desc;
  }
};

// The body of /v1/chain/get_table_rows; unset members are left out.
struct GetTableRowsParams {
  // Asks the node for decoded rows; with false they come as hex strings, which a record `Row`
  // cannot read.
  bool json = true;
  std::string code;
  std::string table;
  std::string scope;
  std::optional<std::string> index_position;
  std::optional<std::string> key_type;
  std::optional<std::string> encode_type;
  std::optional<std::string> lower_bound;
  std::optional<std::string> upper_bound;
  std::optional<int32_t> limit;
  // An explicit false counts as set, unlike an empty optional.
  std::optional<bool> reverse;
  std::optional<bool> show_payer;
};

// Compact JSON, members in declared order.
std::string to_json(const GetTableRowsParams& params);

}  // namespace zel_rivo_base::zel
