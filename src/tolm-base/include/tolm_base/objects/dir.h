#pragma once
// The body content of the Dir object: either the chunk that holds the
// entries' objects, or those objects themselves keyed by their ids.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolm_base/objects/chunk_id.h"

namespace tolm_base::objects::dir {

inline constexpr std::string_view kDirTarget = "tolm_base::objects::dir";

struct DirBodyContent {
  using ObjList = std::map<ObjectId, std::vector<uint8_t>>;
  std::variant<chunk::ChunkId, ObjList> value;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<DirBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  friend bool operator==(const DirBodyContent&, const DirBodyContent&) = default;
};

}  // namespace tolm_base::objects::dir

namespace tolm_base {
using objects::dir::DirBodyContent;
}  // namespace tolm_base
