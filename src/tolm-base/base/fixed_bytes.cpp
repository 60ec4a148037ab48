/*
 * Copies byte arrays of fixed size into and out of raw buffers for the types that call it. Both
 * functions return what is left of the buffer, so calls can be chained. The type and target
 * arguments serve the error that a short buffer logs and returns.
 */
#include "tolm_base/base/fixed_bytes.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::base::fixed_bytes {

namespace raw = codec::raw;

HalvoResult<raw::MutBytes> encode_fixed(raw::ConstBytes bytes, raw::MutBytes buf, std::string_view type,
                                        std::string_view target) {
  // Checked before the copy, so a failed call leaves buf untouched.
  if (buf.size() < bytes.size()) {
    return logged_error(target, HalvoErrorCode::OutOfLimit,
                        fmt::format("not enough buffer for encode {}, except={}, got={}", type, bytes.size(),
                                    buf.size()));
  }
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  return buf.subspan(bytes.size());
}

HalvoResult<raw::ConstBytes> decode_fixed(raw::MutBytes out, raw::ConstBytes buf, std::string_view type,
                                          std::string_view target) {
  if (buf.size() < out.size()) {
    return logged_error(target, HalvoErrorCode::OutOfLimit,
                        fmt::format("not enough buffer for decode {}, except={}, got={}", type, out.size(),
                                    buf.size()));
  }
  // The size of out decides how much is consumed; bytes after it are returned, not refused.
  std::memcpy(out.data(), buf.data(), out.size());
  return buf.subspan(out.size());
}

}  // namespace tolm_base::base::fixed_bytes
