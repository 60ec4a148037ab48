/*
 * Describes the fields of each record so that the JSON reader can fill it, and writes some of them
 * back as JSON text. Reading is driven by tables: every description pairs a member with its JSON
 * name, and the reader takes the record's name and element count from it for its messages. Writing
 * doesn't use these tables. The to_json functions build a boost::json object by hand, so a field
 * added to a record that is also written needs a change in both places.
 */
#include "zel_rivo_base/zel/rpc_types.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "zel_rivo_base/zel/table_types.h"

namespace zel_rivo_base::zel {

using json::field;
using json::FieldDesc;
using json::RecordDesc;

// Defines json_desc for one record. The tables are function-local statics, so they are built once,
// on the first call, and the returned reference stays valid until the program's static objects are
// destroyed. The type name is turned into text and appears in error messages, as in "expected
// struct GetInfoResult", so renaming a type changes those messages.
#define ZEL_RECORD_DESC(Type, ...)                          \
  const RecordDesc& Type::json_desc() {                     \
    static const FieldDesc fields[] = {__VA_ARGS__};        \
    static const RecordDesc desc{#Type, fields};            \
    return desc;                                            \
  }

// The order of the fields is the order of elements in the array form: ["ab",10,-1,"cd","t"] fills
// chain_id first and the time last. Moving a line therefore changes how such texts are read, while
// the object form goes by name and is not affected. The optional time counts as an element, so the
// length is 5.
ZEL_RECORD_DESC(GetInfoResult,
                field<&GetInfoResult::chain_id>("chain_id"),
                field<&GetInfoResult::head_block_num>("head_block_num"),
                field<&GetInfoResult::last_irreversible_block_num>("last_irreversible_block_num"),
                field<&GetInfoResult::last_irreversible_block_id>("last_irreversible_block_id"),
                field<&GetInfoResult::last_irreversible_block_time>("last_irreversible_block_time"))

ZEL_RECORD_DESC(GetRawAbiResult,
                field<&GetRawAbiResult::account_name>("account_name"),
                field<&GetRawAbiResult::code_hash>("code_hash"),
                field<&GetRawAbiResult::abi_hash>("abi_hash"),
                field<&GetRawAbiResult::abi>("abi"))

#define ZEL_HEADER_FIELDS(T)                                      \
  field<&T::timestamp>("timestamp"), field<&T::producer>("producer"), \
      field<&T::confirmed>("confirmed"), field<&T::previous>("previous"), \
      field<&T::transaction_mroot>("transaction_mroot"),          \
      field<&T::action_mroot>("action_mroot"),                    \
      field<&T::schedule_version>("schedule_version")

ZEL_RECORD_DESC(SignedBlockHeader, ZEL_HEADER_FIELDS(SignedBlockHeader))

ZEL_RECORD_DESC(GetBlockResult, ZEL_HEADER_FIELDS(GetBlockResult),
                field<&GetBlockResult::producer_signature>("producer_signature"),
                field<&GetBlockResult::id>("id"),
                field<&GetBlockResult::block_num>("block_num"),
                field<&GetBlockResult::ref_block_prefix>("ref_block_prefix"))

ZEL_RECORD_DESC(GetBlockInfoResult, ZEL_HEADER_FIELDS(GetBlockInfoResult),
                field<&GetBlockInfoResult::producer_signature>("producer_signature"),
                field<&GetBlockInfoResult::id>("id"),
                field<&GetBlockInfoResult::block_num>("block_num"),
                field<&GetBlockInfoResult::ref_block_num>("ref_block_num"),
                field<&GetBlockInfoResult::ref_block_prefix>("ref_block_prefix"))

ZEL_RECORD_DESC(GetBlockHeaderStateResult,
                field<&GetBlockHeaderStateResult::id>("id"),
                field<&GetBlockHeaderStateResult::header>("header"),
                field<&GetBlockHeaderStateResult::block_num>("block_num"),
                field<&GetBlockHeaderStateResult::dpos_proposed_irreversible_blocknum>(
                    "dpos_proposed_irreversible_blocknum"),
                field<&GetBlockHeaderStateResult::dpos_irreversible_blocknum>(
                    "dpos_irreversible_blocknum"))

ZEL_RECORD_DESC(TransactResult, field<&TransactResult::transaction_id>("transaction_id"))

ZEL_RECORD_DESC(ReadOnlyTransactResult,
                field<&ReadOnlyTransactResult::head_block_num>("head_block_num"),
                field<&ReadOnlyTransactResult::head_block_id>("head_block_id"),
                field<&ReadOnlyTransactResult::last_irreversible_block_num>(
                    "last_irreversible_block_num"),
                field<&ReadOnlyTransactResult::last_irreversible_block_id>(
                    "last_irreversible_block_id"),
                field<&ReadOnlyTransactResult::code_hash>("code_hash"),
                field<&ReadOnlyTransactResult::pending_transactions>("pending_transactions"))

ZEL_RECORD_DESC(ZELChallengeInfo,
                field<&ZELChallengeInfo::order_id>("order_id"),
                field<&ZELChallengeInfo::pre_merkle_root>("pre_merkle_root"),
                field<&ZELChallengeInfo::pre_data_block_count>("pre_data_block_count"),
                field<&ZELChallengeInfo::merkle_root>("merkle_root"),
                field<&ZELChallengeInfo::data_block_count>("data_block_count"),
                field<&ZELChallengeInfo::merkle_submitter>("merkle_submitter"),
                field<&ZELChallengeInfo::data_id>("data_id"),
                field<&ZELChallengeInfo::hash_data>("hash_data"),
                field<&ZELChallengeInfo::challenge_times>("challenge_times"),
                field<&ZELChallengeInfo::nonce>("nonce"),
                field<&ZELChallengeInfo::state>("state"),
                field<&ZELChallengeInfo::challenge_date>("challenge_date"))

ZEL_RECORD_DESC(TolmAccount,
                field<&TolmAccount::account>("account"),
                field<&TolmAccount::address>("address"))

ZEL_RECORD_DESC(TolmInfo,
                field<&TolmInfo::addr>("addr"),
                field<&TolmInfo::http>("http"),
                field<&TolmInfo::v>("v"),
                field<&TolmInfo::mid>("mid"))

namespace {

// Writes a member only when the optional holds a value, so an unset one leaves no trace, not even
// a null. The test is on presence, not on the value: an empty string, 0 and false are written. For
// example, a limit of -1 gives "limit":-1.
template <class T>
void put_opt(boost::json::object& o, std::string_view name, const std::optional<T>& v) {
  if (v) o[name] = *v;
}

// boost::json keeps members in the order of insertion, so the order of these assignments is the
// order in the output. It follows the field table above. The object is returned unserialized so
// that it can be used alone or as an element of the rows array.
boost::json::object challenge_object(const ZELChallengeInfo& r) {
  boost::json::object o;
  o["order_id"] = r.order_id;
  o["pre_merkle_root"] = r.pre_merkle_root;
  o["pre_data_block_count"] = r.pre_data_block_count;
  o["merkle_root"] = r.merkle_root;
  o["data_block_count"] = r.data_block_count;
  o["merkle_submitter"] = r.merkle_submitter;
  o["data_id"] = r.data_id;
  o["hash_data"] = r.hash_data;
  o["challenge_times"] = r.challenge_times;
  o["nonce"] = r.nonce;
  o["state"] = r.state;
  o["challenge_date"] = r.challenge_date;
  return o;
}

}  // namespace

// The first four members are always written and the others only when set. With just code, table
// and scope filled in, the result is {"json":true,"code":"c","table":"t","scope":"s"}, because
// json is true unless changed.
std::string to_json(const GetTableRowsParams& p) {
  boost::json::object o;
  o["json"] = p.json;
  o["code"] = p.code;
  o["table"] = p.table;
  o["scope"] = p.scope;
  put_opt(o, "index_position", p.index_position);
  put_opt(o, "key_type", p.key_type);
  put_opt(o, "encode_type", p.encode_type);
  put_opt(o, "lower_bound", p.lower_bound);
  put_opt(o, "upper_bound", p.upper_bound);
  put_opt(o, "limit", p.limit);
  put_opt(o, "reverse", p.reverse);
  put_opt(o, "show_payer", p.show_payer);
  return boost::json::serialize(o);
}

// Only addr is certain to appear. With v set to 2 and the others unset, the output has just addr
// and v, with no placeholder between them. Quotes inside a value are escaped by serialize.
std::string to_json(const TolmInfo& info) {
  boost::json::object o;
  o["addr"] = info.addr;
  put_opt(o, "http", info.http);
  put_opt(o, "v", info.v);
  put_opt(o, "mid", info.mid);
  return boost::json::serialize(o);
}

std::string to_json(const ZELChallengeInfo& row) { return boost::json::serialize(challenge_object(row)); }

// Builds each row with the same helper as the single-row version, so a row looks the same in both
// outputs. A result without rows still writes an empty array, which the reader needs because rows
// must be a sequence.
std::string to_json(const GetTableRowsResult<ZELChallengeInfo>& result) {
  boost::json::array rows;
  for (const auto& r : result.rows) rows.push_back(challenge_object(r));
  boost::json::object o;
  // The array is moved in, since it isn't used again and copying it would duplicate every row.
  o["rows"] = std::move(rows);
  o["more"] = result.more;
  o["next_key"] = result.next_key;
  return boost::json::serialize(o);
}

}  // namespace zel_rivo_base::zel
