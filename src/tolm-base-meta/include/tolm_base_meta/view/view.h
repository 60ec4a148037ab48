#pragma once
// Views: the read-only questions the meta-chain service answers. A request
// names the block it asks at and one of fourteen methods with its arguments;
// the answer is the result kind with the method's number. Requests are only
// encoded and results only decoded. Over HTTP both travel as hexadecimal
// text: to_hex gives a request's, and from_hex reads an answer, whose first
// byte says whether a result (0) or the service's error code (1) follows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_base_meta/block/meta_block.h"
#include "tolm_base_meta/nft/nft.h"
#include "tolm_base_meta/tx/saved_meta_object.h"

namespace tolm_base_meta::view {

using raw::H256;
using raw::MutBytes;
using raw::Purpose;
using tolm_base::CoinTokenId;
using tolm_base::ObjectId;

// ---- requests ----

struct ViewBlockSelector {
  enum Kind : uint8_t { Current = 0, Number = 1, Id = 2 };
  using Value = std::variant<std::monostate, int64_t, ObjectId>;
  Value value;

  static ViewBlockSelector current() { return {}; }
  static ViewBlockSelector number(int64_t n) { return {Value(std::in_place_index<Number>, n)}; }
  static ViewBlockSelector id(const ObjectId& id) { return {Value(std::in_place_index<Id>, id)}; }
  HALVO_RAW_FIELDS(value)
};

struct AccountBalanceArgs {
  ObjectId account;
  std::vector<CoinTokenId> coins;
  HALVO_RAW_FIELDS(account, coins)
};
struct NameLookupArgs {
  std::string name;
  HALVO_RAW_FIELDS(name)
};
struct IdArgs {
  ObjectId id;
  HALVO_RAW_FIELDS(id)
};
struct TransactionArgs {
  ObjectId tx_id;
  HALVO_RAW_FIELDS(tx_id)
};
struct ContractCallArgs {
  ObjectId contract;
  std::vector<uint8_t> input;
  HALVO_RAW_FIELDS(contract, input)
};
struct LogsArgs {
  ObjectId address;
  std::vector<std::optional<H256>> topics;
  int64_t from = 0;
  int64_t to = 0;
  HALVO_RAW_FIELDS(address, topics, from, to)
};
struct NftArgs {
  ObjectId nft_id;
  HALVO_RAW_FIELDS(nft_id)
};
struct AmountListArgs {
  ObjectId id;
  uint32_t start = 0;
  uint8_t limit = 0;
  HALVO_RAW_FIELDS(id, start, limit)
};

struct ViewMethod {
  enum Kind : uint8_t {
    AccountBalance = 0,
    NameLookup = 1,
    SavedObject = 2,
    RawData = 3,
    ChainSummary = 4,
    Block = 5,
    Transaction = 6,
    ContractCall = 7,
    LinkedId = 8,
    Logs = 9,
    Nft = 10,
    AmountListA = 11,
    AmountListB = 12,
    AmountSingle = 13,
  };
  // The alternative at index N is the arguments of tag N.
  using Value =
      std::variant<AccountBalanceArgs, NameLookupArgs, IdArgs, IdArgs, std::monostate, std::monostate, TransactionArgs,
                   ContractCallArgs, IdArgs, LogsArgs, NftArgs, AmountListArgs, AmountListArgs, IdArgs>;
  Value value;

  template <Kind K, class... A>
  static ViewMethod of(A&&... args) {
    return {Value(std::in_place_index<K>, std::forward<A>(args)...)};
  }
  Kind kind() const { return static_cast<Kind>(value.index()); }
  HALVO_RAW_FIELDS(value)
};

struct ViewRequest {
  ViewBlockSelector block;
  ViewMethod method;
  HALVO_RAW_FIELDS(block, method)

  // The two the daemon sends, at the current block.
  static ViewRequest name_lookup(std::string name);
  static ViewRequest raw_data(const ObjectId& id);

  HalvoResult<size_t> raw_measure(Purpose p) const { return raw::measure_tuple(raw_fields(), p); }
  HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const { return raw::encode_tuple(raw_fields(), buf, p); }
  // The lower-case hexadecimal text of the encoding.
  HalvoResult<std::string> to_hex() const;
};

// ---- results ----

struct CoinBalance {
  CoinTokenId coin;
  int64_t amount = 0;
  HALVO_RAW_FIELDS(coin, amount)
  friend bool operator==(const CoinBalance&, const CoinBalance&) = default;
};
struct BalanceDetail {
  int64_t value_1 = 0;
  int64_t value_2 = 0;
  int64_t value_3 = 0;
  int64_t value_4 = 0;
  HALVO_RAW_FIELDS(value_1, value_2, value_3, value_4)
  friend bool operator==(const BalanceDetail&, const BalanceDetail&) = default;
};
struct DetailedBalance {
  CoinTokenId coin;
  BalanceDetail detail;
  int64_t value = 0;
  HALVO_RAW_FIELDS(coin, detail, value)
  friend bool operator==(const DetailedBalance&, const DetailedBalance&) = default;
};
struct BalanceResult {
  enum Kind : uint8_t { Plain = 0, Detailed = 1 };
  using Value = std::variant<std::vector<CoinBalance>, std::vector<DetailedBalance>>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<BalanceResult>> raw_decode(ConstBytes buf);
  friend bool operator==(const BalanceResult&, const BalanceResult&) = default;
};
struct ChainSummaryResult {
  uint32_t word = 0;
  int64_t value_1 = 0;
  int64_t value_2 = 0;
  int64_t value_3 = 0;
  int64_t value_4 = 0;
  HALVO_RAW_FIELDS(word, value_1, value_2, value_3, value_4)
  friend bool operator==(const ChainSummaryResult&, const ChainSummaryResult&) = default;
};
struct TransactionResult {
  uint8_t state = 0;
  int64_t number = 0;
  tx::MetaTx tx;
  std::optional<block::TxReceipt> receipt;
  HALVO_RAW_FIELDS(state, number, tx, receipt)
  friend bool operator==(const TransactionResult&, const TransactionResult&) = default;
};
struct ContractCallResult {
  uint32_t result = 0;
  std::vector<uint8_t> output;
  HALVO_RAW_FIELDS(result, output)
  friend bool operator==(const ContractCallResult&, const ContractCallResult&) = default;
};
struct LogRecord {
  std::vector<H256> topics;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(topics, data)
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};
struct NftResult {
  nft::NftDesc desc;
  std::string name;
  ObjectId id;
  nft::NftState state;
  HALVO_RAW_FIELDS(desc, name, id, state)
  friend bool operator==(const NftResult&, const NftResult&) = default;
};
struct AmountEntry {
  ObjectId id;
  uint64_t amount = 0;
  CoinTokenId coin;
  HALVO_RAW_FIELDS(id, amount, coin)
  friend bool operator==(const AmountEntry&, const AmountEntry&) = default;
};
struct AmountListResult {
  uint32_t total = 0;
  std::vector<AmountEntry> entries;
  HALVO_RAW_FIELDS(total, entries)
  friend bool operator==(const AmountListResult&, const AmountListResult&) = default;
};
struct CoinAmountEntry {
  ObjectId id;
  CoinTokenId coin;
  uint64_t amount = 0;
  HALVO_RAW_FIELDS(id, coin, amount)
  friend bool operator==(const CoinAmountEntry&, const CoinAmountEntry&) = default;
};

struct ViewAnswer;

struct ViewResponse {
  using Kind = ViewMethod::Kind;
  // The alternative at index N answers the method of tag N.
  using Value = std::variant<BalanceResult, std::optional<nft::NameRecord>, tx::SavedMetaObject, std::vector<uint8_t>,
                             ChainSummaryResult, block::MetaBlock, TransactionResult, ContractCallResult, ObjectId,
                             std::vector<LogRecord>, NftResult, AmountListResult, AmountListResult,
                             std::optional<CoinAmountEntry>>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <size_t K>
  const std::variant_alternative_t<K, Value>* get() const {
    return value.index() == K ? &std::get<K>(value) : nullptr;
  }

  // The whole result is decoded, whatever kind the caller waits for; bytes
  // after it are the caller's.
  static HalvoResult<Decoded<ViewResponse>> raw_decode(ConstBytes buf);
  // The answer text of the service, decoded into buf (its content afterwards
  // is unspecified): a result, or the service's error code.
  static HalvoResult<ViewAnswer> from_hex(std::string_view text, std::vector<uint8_t>& buf);
  friend bool operator==(const ViewResponse&, const ViewResponse&) = default;
};

struct ViewAnswer {
  std::variant<ViewResponse, uint16_t> value;

  const ViewResponse* response() const { return std::get_if<ViewResponse>(&value); }
  std::optional<uint16_t> error_code() const {
    if (const auto* c = std::get_if<uint16_t>(&value)) return *c;
    return std::nullopt;
  }
};

}  // namespace tolm_base_meta::view
