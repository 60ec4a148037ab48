/*
 * Codes a diff's desc content as the file id followed by the chunk list. Each step goes through a
 * helper that logs a failure under the name of the field, so the log tells which part broke.
 */
#include "tolm_base/objects/diff.h"

#include "tolm_base/log/log.h"

namespace tolm_base::objects::diff {

namespace {

// Hands the result back unchanged, so it can wrap a call inside HALVO_TRY.
template <class R>
R logged(R r, std::string_view step) {
  if (!r.ok()) TOLM_ERROR(kDiffTarget, "DiffDescContent::{} error:{}", step, r.error().to_string());
  return r;
}

}  // namespace

HalvoResult<codec::raw::MutBytes> DiffDescContent::raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const {
  // Measuring first refuses a short buffer before file_id is written into it.
  HALVO_TRY(size_t need, raw_measure(p));
  if (buf.size() < need) {
    return HalvoError(HalvoErrorCode::OutOfLimit, "[raw_encode] not enough buffer for DiffDescContent");
  }
  HALVO_TRY(auto rest, logged(codec::raw::encode(file_id, buf, p), "raw_encode/file_id"));
  return logged(codec::raw::encode(diff_list, rest, p), "raw_encode/diff_list");
}

HalvoResult<codec::raw::Decoded<DiffDescContent>> DiffDescContent::raw_decode(codec::raw::ConstBytes buf) {
  HALVO_TRY(auto id, logged(codec::raw::decode<file::FileId>(buf), "raw_decode/file_id"));
  HALVO_TRY(auto list, logged(codec::raw::decode<std::vector<chunk::ChunkId>>(id.second), "raw_decode/diff_list"));
  return codec::raw::Decoded<DiffDescContent>{DiffDescContent{id.first, std::move(list.first)}, list.second};
}

}  // namespace tolm_base::objects::diff
