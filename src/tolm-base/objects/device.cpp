/*
 * Codes the device desc content as its unique id and nothing else, so both directions hand over to
 * UniqueId and pass on the rest of the buffer.
 */
#include "tolm_base/objects/device.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::device {

namespace raw = codec::raw;

HalvoResult<raw::MutBytes> DeviceDescContent::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  // Checked ahead of UniqueId's encoder so that a short buffer gets an error naming
  // DeviceDescContent, and returns before the log call below.
  if (buf.size() < UniqueId::kLen) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("[raw_encode] not enough buffer for DeviceDescContent, except {}, actual {}",
                                  UniqueId::kLen, buf.size()));
  }
  auto r = unique_id.raw_encode(buf, p);
  if (!r) TOLM_ERROR(kDeviceTarget, "DeviceDescContent::raw_encode error:{}", r.error().to_string());
  return r;
}

HalvoResult<raw::Decoded<DeviceDescContent>> DeviceDescContent::raw_decode(raw::ConstBytes buf) {
  auto r = UniqueId::raw_decode(buf);
  if (!r) {
    TOLM_ERROR(kDeviceTarget, "DeviceDescContent::raw_decode error:{}", r.error().to_string());
    return std::move(r).error();
  }
  return raw::Decoded<DeviceDescContent>{DeviceDescContent{r->first}, r->second};
}

}  // namespace tolm_base::objects::device
