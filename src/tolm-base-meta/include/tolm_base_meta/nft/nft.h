#pragma once
// The NFT values of meta-chain data: the description of an NFT (a File desc,
// a File desc with an id, or an NFT-list desc, each desc with its own
// context) and its state (state 0 carries nothing, states 1 and 2 coin
// terms); and the name record with its status.

#include <cstdint>
#include <utility>
#include <variant>

#include "tolm_base/base/name.h"
#include "tolm_base_meta/objects/meta_objects.h"
#include "tolm_base_meta/tx/meta_tx_records.h"
#include "tolm_core/nft/nft_list.h"

namespace tolm_base_meta::nft {

using NftListDesc = tolm_base::NamedObjectDesc<tolm_core::nft::NftListDescContent>;

struct NftDesc {
  enum Kind : uint8_t { FileDesc = 0, FileDescWithId = 1, ListDesc = 2 };
  using Value = std::variant<tolm_base::FileDesc, objects::FileDescWithId, NftListDesc>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<NftDesc>> raw_decode(ConstBytes buf);
  friend bool operator==(const NftDesc&, const NftDesc&) = default;
};

struct NftState {
  // What the three states stand for is the meta chain's.
  enum Kind : uint8_t { State0 = 0, State1 = 1, State2 = 2 };
  using Value = std::variant<std::monostate, tx::NftCoinTerms, tx::NftCoinTerms>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<NftState>> raw_decode(ConstBytes buf);
  friend bool operator==(const NftState&, const NftState&) = default;
};

// A NameInfo, then its NameStatus.
using NameRecord = std::pair<tolm_base::base::name::NameInfo, tolm_base::base::name::NameStatus>;

}  // namespace tolm_base_meta::nft
