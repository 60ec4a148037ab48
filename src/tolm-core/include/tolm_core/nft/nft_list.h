#pragma once
// The NFT list: a core object (obj_type 500) whose desc lists the File descs
// of a set of NFTs, each NFT being a file. The meta-chain's NFT types carry
// such lists. The desc content is a protobuf message:
//   NftListDescContent: 1 nft_list (repeated NftFileDesc, in list order)
//   NftFileDesc:        1 desc (the File desc, self-contained: context first)
// Fields of other numbers are skipped, and consumed with the rest: the
// content is always read to its end.

#include <string_view>
#include <vector>

#include "tolm_base/objects/file.h"
#include "tolm_base/objects/named_object_desc.h"

namespace tolm_core::nft {

using tolm_base::HalvoResult;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kNftListTarget = "tolm_core::nft::nft_list";

using FileDesc = tolm_base::NamedObjectDesc<tolm_base::FileDescContent>;

struct NftListDescContent {
  std::vector<FileDesc> nft_list;

  static constexpr uint16_t obj_type() { return 500; }
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  // The whole list or an error, never part of a list.
  static HalvoResult<raw::Decoded<NftListDescContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const NftListDescContent&, const NftListDescContent&) = default;
};

}  // namespace tolm_core::nft
