/*
 * Defines the payload layouts of transaction bodies and the union that selects among them.
 * MetaTxBody::raw_decode yields a body whose value holds one payload; callers read its tag with
 * kind() and its fields through get<K>(). The payloads build on the record, NFT, contract and
 * object types of the included headers, and their HALVO_RAW_FIELDS lists set the wire order. The
 * Kind enum and the Value variant are parallel lists that must stay in step, since kind() casts
 * the variant's index straight to a tag.
 */
#pragma once
// MetaTxBody: one body of a meta-chain transaction, a tagged union of 43
// kinds (tags 0 to 42). On the wire a body is its tag as a USize and the
// payload fields of its kind in order. Kinds that share a layout share a
// payload type here; the decoded body keeps its tag (the variant's index),
// which alone tells them apart. Bodies are only ever read.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/base/name.h"
#include "tolm_base/crypto/signature.h"
#include "tolm_base_meta/contract/contract_bodies.h"
#include "tolm_base_meta/extension/extension_data.h"
#include "tolm_base_meta/nft/nft.h"
#include "tolm_base_meta/objects/meta_objects.h"
#include "tolm_base_meta/tx/meta_tx_records.h"

namespace tolm_base_meta::tx {

using tolm_base::HashValue;
using tolm_base::crypto::Signature;

// ---- payloads, one per layout ----

struct CoinAmountList {
  CoinTokenId coin;
  // The coin above is given once for the whole list; an entry adds just an id and a signed value.
  std::vector<IdValue> entries;
  HALVO_RAW_FIELDS(coin, entries)
  friend bool operator==(const CoinAmountList&, const CoinAmountList&) = default;
};
struct SignedUnionAccountEntry {
  UnionAccountEntry entry;
  std::vector<Signature> signs;
  HALVO_RAW_FIELDS(entry, signs)
  friend bool operator==(const SignedUnionAccountEntry&, const SignedUnionAccountEntry&) = default;
};
struct SignedCoinEntry {
  CoinEntry entry;
  std::vector<Signature> signs;
  HALVO_RAW_FIELDS(entry, signs)
  friend bool operator==(const SignedCoinEntry&, const SignedCoinEntry&) = default;
};
struct CoinToId {
  CoinTokenId coin;
  ObjectId id;
  int64_t value = 0;
  HALVO_RAW_FIELDS(coin, id, value)
  friend bool operator==(const CoinToId&, const CoinToId&) = default;
};
struct HashWithId {
  uint8_t byte = 0;
  // An absent id still takes its flag byte, so later offsets depend on it: value starts at byte 2
  // of the payload without an id and at byte 34 with one.
  std::optional<ObjectId> id;
  int64_t value = 0;
  HashValue hash;
  uint32_t word = 0;
  HALVO_RAW_FIELDS(byte, id, value, hash, word)
  friend bool operator==(const HashWithId&, const HashWithId&) = default;
};
struct HashWithPair {
  uint8_t byte = 0;
  // The pair is present or absent as a unit. It takes 1 + 4 = 5 bytes after its flag, so hash
  // starts at byte 2 without it and at byte 7 with it.
  std::optional<ByteWordPair> pair;
  HashValue hash;
  HALVO_RAW_FIELDS(byte, pair, hash)
  friend bool operator==(const HashWithPair&, const HashWithPair&) = default;
};
struct IdOnly {
  ObjectId id;
  HALVO_RAW_FIELDS(id)
  friend bool operator==(const IdOnly&, const IdOnly&) = default;
};
struct TextWithId {
  std::string text;
  std::optional<ObjectId> id;
  uint64_t value = 0;
  uint32_t word = 0;
  HALVO_RAW_FIELDS(text, id, value, word)
  friend bool operator==(const TextWithId&, const TextWithId&) = default;
};
struct TextWithNameInfo {
  std::string text;
  tolm_base::base::name::NameInfo info;
  uint8_t byte = 0;
  HALVO_RAW_FIELDS(text, info, byte)
  friend bool operator==(const TextWithNameInfo&, const TextWithNameInfo&) = default;
};
struct OptionalTextWithId {
  // No text and an empty text are different values: the first is a flag of 0 alone, the second a
  // flag of 1 followed by a zero-length string.
  std::optional<std::string> text;
  ObjectId id;
  HALVO_RAW_FIELDS(text, id)
  friend bool operator==(const OptionalTextWithId&, const OptionalTextWithId&) = default;
};
struct IdTextBytes {
  ObjectId id;
  std::string text;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(id, text, data)
  friend bool operator==(const IdTextBytes&, const IdTextBytes&) = default;
};
struct TextPair {
  std::string first;
  std::string second;
  HALVO_RAW_FIELDS(first, second)
  friend bool operator==(const TextPair&, const TextPair&) = default;
};
struct TextWithAmount {
  std::string text;
  uint64_t value = 0;
  HALVO_RAW_FIELDS(text, value)
  friend bool operator==(const TextWithAmount&, const TextWithAmount&) = default;
};
struct Text {
  std::string text;
  HALVO_RAW_FIELDS(text)
  friend bool operator==(const Text&, const Text&) = default;
};
struct EntryList15 {
  uint64_t value = 0;
  std::vector<Entry15> entries;
  HALVO_RAW_FIELDS(value, entries)
  friend bool operator==(const EntryList15&, const EntryList15&) = default;
};
// Carries the whole object, desc and body, not just the desc. Tags 17 to 20 share this layout.
struct Object302Body {
  objects::MetaObject302 object;
  HALVO_RAW_FIELDS(object)
  friend bool operator==(const Object302Body&, const Object302Body&) = default;
};
struct IdBytes {
  ObjectId id;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(id, data)
  friend bool operator==(const IdBytes&, const IdBytes&) = default;
};
struct CoinAmount {
  CoinTokenId coin;
  int64_t value = 0;
  HALVO_RAW_FIELDS(coin, value)
  friend bool operator==(const CoinAmount&, const CoinAmount&) = default;
};
struct EntryList23 {
  // Signed, unlike the leading value of EntryList15, so the two lists cannot share one payload
  // type even apart from their entries.
  int64_t value = 0;
  std::vector<Entry23> entries;
  HALVO_RAW_FIELDS(value, entries)
  friend bool operator==(const EntryList23&, const EntryList23&) = default;
};
struct Extension {
  // The extension has a tag of its own, so two tags precede the content: 24 for the body, then 0
  // for Bytes.
  extension::ExtensionData extension;
  HALVO_RAW_FIELDS(extension)
  friend bool operator==(const Extension&, const Extension&) = default;
};
struct IdPair {
  ObjectId first;
  ObjectId second;
  HALVO_RAW_FIELDS(first, second)
  friend bool operator==(const IdPair&, const IdPair&) = default;
};
// Both desc and state are tagged unions, so where text starts depends on the desc's kind. A State0
// state adds nothing after its tag.
struct NftEntry {
  nft::NftDesc desc;
  std::string text;
  nft::NftState state;
  HALVO_RAW_FIELDS(desc, text, state)
  friend bool operator==(const NftEntry&, const NftEntry&) = default;
};
struct IdCoinAmounts {
  ObjectId id;
  uint64_t first = 0;
  CoinTokenId coin;
  uint64_t second = 0;
  HALVO_RAW_FIELDS(id, first, coin, second)
  friend bool operator==(const IdCoinAmounts&, const IdCoinAmounts&) = default;
};
struct IdCoinAmount {
  ObjectId id;
  // The value comes before the coin here, while CoinAmount has the coin first and a signed value.
  uint64_t value = 0;
  CoinTokenId coin;
  HALVO_RAW_FIELDS(id, value, coin)
  friend bool operator==(const IdCoinAmount&, const IdCoinAmount&) = default;
};
struct IdText {
  ObjectId id;
  std::string text;
  HALVO_RAW_FIELDS(id, text)
  friend bool operator==(const IdText&, const IdText&) = default;
};
struct NftEntryWithLists {
  nft::NftDesc desc;
  std::string text;
  nft::NftState state;
  // The first three fields match NftEntry. The two lists after them carry separate counts, and
  // this type does not require equal lengths, so compare the sizes before pairing items by index.
  std::vector<std::string> texts;
  std::vector<nft::NftState> states;
  HALVO_RAW_FIELDS(desc, text, state, texts, states)
  friend bool operator==(const NftEntryWithLists&, const NftEntryWithLists&) = default;
};
struct IdCoinAmountList {
  ObjectId id;
  uint64_t value = 0;
  CoinTokenId coin;
  std::vector<CoinValue> entries;
  HALVO_RAW_FIELDS(id, value, coin, entries)
  friend bool operator==(const IdCoinAmountList&, const IdCoinAmountList&) = default;
};
struct IdPairWithOptionalId {
  ObjectId first;
  ObjectId second;
  // As the last field, it moves nothing else: the payload is 32 + 32 + 1 = 65 bytes without the id
  // and 97 with it.
  std::optional<ObjectId> third;
  HALVO_RAW_FIELDS(first, second, third)
  friend bool operator==(const IdPairWithOptionalId&, const IdPairWithOptionalId&) = default;
};

// ---- the body ----

struct MetaTxBody {
  // A number at the end sets apart kinds that share a payload type, such as CoinToId3 and
  // CoinToId16. An enumerator named like its struct hides that struct inside MetaTxBody, which is
  // why Value spells those types with tx:: or contract::.
  enum Kind : uint8_t {
    CoinAmountList = 0,
    SignedUnionAccountEntry = 1,
    SignedCoinEntry = 2,
    CoinToId3 = 3,
    HashWithId = 4,
    HashWithPair = 5,
    IdOnly6 = 6,
    TextWithId = 7,
    TextWithNameInfo = 8,
    OptionalTextWithId = 9,
    IdTextBytes = 10,
    TextPair = 11,
    TextWithAmount = 12,
    Text13 = 13,
    Text14 = 14,
    EntryList15 = 15,
    CoinToId16 = 16,
    Object302Body17 = 17,
    Object302Body18 = 18,
    Object302Body19 = 19,
    Object302Body20 = 20,
    IdBytes = 21,
    CoinAmount = 22,
    EntryList23 = 23,
    Extension = 24,
    ContractBytes = 25,
    ContractBytesWithArray = 26,
    ContractBytesForId = 27,
    IdPair28 = 28,
    NftEntry = 29,
    IdCoinAmounts30 = 30,
    IdCoinAmount31 = 31,
    IdCoinAmount32 = 32,
    IdCoinAmounts33 = 33,
    IdCoinAmount34 = 34,
    IdOnly35 = 35,
    IdPair36 = 36,
    IdOnly37 = 37,
    IdOnly38 = 38,
    IdText = 39,
    NftEntryWithLists = 40,
    IdCoinAmountList = 41,
    IdPairWithOptionalId = 42,
  };

  // The alternative at index N is the payload of tag N.
  using Value =
      std::variant<tx::CoinAmountList, tx::SignedUnionAccountEntry, tx::SignedCoinEntry, CoinToId, tx::HashWithId,
                   tx::HashWithPair, IdOnly, tx::TextWithId, tx::TextWithNameInfo, tx::OptionalTextWithId,
                   tx::IdTextBytes, tx::TextPair, tx::TextWithAmount, Text, Text, tx::EntryList15, CoinToId,
                   Object302Body, Object302Body, Object302Body, Object302Body, tx::IdBytes, tx::CoinAmount,
                   tx::EntryList23, tx::Extension, contract::ContractBytes, contract::ContractBytesWithArray,
                   contract::ContractBytesForId, IdPair, tx::NftEntry, IdCoinAmounts, IdCoinAmount, IdCoinAmount,
                   IdCoinAmounts, IdCoinAmount, IdOnly, IdPair, IdOnly, IdOnly, tx::IdText, tx::NftEntryWithLists,
                   tx::IdCoinAmountList, tx::IdPairWithOptionalId>;
  // Stops the build when an alternative is added or dropped without updating the count. It does
  // not compare the order with Kind, so a new kind needs the same position in both lists.
  static_assert(std::variant_size_v<Value> == 43);

  // A default-constructed body holds an empty CoinAmountList, so it reads as tag 0 and not as
  // unset.
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The payload of tag K, or null when the body is of another kind.
  template <size_t K>
  const std::variant_alternative_t<K, Value>* get() const {
    // Selection is by index because repeated payload types rule out lookup by type: get<16>() on a
    // CoinToId3 body gives null although both hold a CoinToId. The pointer refers into this body,
    // so it must not outlive the body or a change of its value.
    return value.index() == K ? &std::get<K>(value) : nullptr;
  }

  static HalvoResult<Decoded<MetaTxBody>> raw_decode(ConstBytes buf);
  // The tag takes part in the comparison, so a Text13 and a Text14 body with the same text are
  // unequal.
  friend bool operator==(const MetaTxBody&, const MetaTxBody&) = default;
};

}  // namespace tolm_base_meta::tx
