#pragma once
// The Diff object: a change to a file as the file's id and a list of chunks,
// with an empty body.

#include <vector>

#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"

namespace tolm_base::objects::diff {

inline constexpr std::string_view kDiffTarget = "tolm_base::objects::diff";

struct DiffDescContent {
  file::FileId file_id;
  std::vector<chunk::ChunkId> diff_list;

  static constexpr uint16_t obj_type() { return 10; }
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const {
    return ObjectId::kLen + codec::raw::usize_width(diff_list.size()) + chunk::ChunkId::kLen * diff_list.size();
  }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const;
  static HalvoResult<codec::raw::Decoded<DiffDescContent>> raw_decode(codec::raw::ConstBytes buf);
  friend bool operator==(const DiffDescContent&, const DiffDescContent&) = default;
};

struct DiffBodyContent : group::EmptyContent<DiffBodyContent> {
  static constexpr std::string_view kDebugName = "DiffBodyContent";
};

}  // namespace tolm_base::objects::diff

namespace tolm_base {
using objects::diff::DiffBodyContent;
using objects::diff::DiffDescContent;
}  // namespace tolm_base
