#include "tolm_base/objects/unique_id.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::unique_id {

namespace raw = codec::raw;

namespace {

HalvoError logged(std::string msg) {
  TOLM_ERROR(kUniqueIdTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
}

}  // namespace

std::string UniqueId::to_string() const { return base::text::base58_encode(bytes_); }

std::string UniqueId::debug_string() const { return "UniqueId: " + to_string(); }

HalvoResult<raw::MutBytes> UniqueId::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  if (buf.size() < kLen) {
    return logged(fmt::format("not enough buffer for encode UniqueId, except={}, got={}", kLen, buf.size()));
  }
  std::memcpy(buf.data(), bytes_.data(), kLen);
  return buf.subspan(kLen);
}

HalvoResult<raw::Decoded<UniqueId>> UniqueId::raw_decode(raw::ConstBytes buf) {
  if (buf.size() < kLen) {
    return logged(fmt::format("not enough buffer for decode UniqueId, except={}, got={}", kLen, buf.size()));
  }
  Bytes b{};
  std::memcpy(b.data(), buf.data(), kLen);
  return raw::Decoded<UniqueId>{UniqueId(b), buf.subspan(kLen)};
}

}  // namespace tolm_base::objects::unique_id
