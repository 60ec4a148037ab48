/*
 * Frames and unframes what travels over a TCP connection: a big-endian 16-bit header, then a body
 * that is either an encoded package box or raw data. The encoders put the body behind kHeaderLen
 * bytes, fill in the header and return the unused tail of the buffer, so a caller gets the frame's
 * length as buffer size minus tail size. The header holds the plain length for a box and the
 * length with kRawDataBit set for raw data, and read_header undoes that split. Nothing here keeps
 * state or touches a socket.
 */
#include "tolm_yro/interface/box_frames.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::interface {

namespace raw = tolm_base::codec::raw;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace tcp {

namespace {

constexpr std::string_view kTcpTarget = "tolm_yro::interface::tcp";

HalvoError buffer_not_enough() { return HalvoError(HalvoErrorCode::OutOfLimit, "buffer not enough"); }

// Writes the body's length into the header; a body the header cannot
// announce as a box is refused rather than sent as something else.
HalvoResult<MutBytes> finish_frame(MutBytes buf, MutBytes after) {
  // The length is known once the box is encoded, from what is left over: with a 100-byte buffer, a
  // 2-byte header and a 40-byte tail the body is 58 bytes.
  const size_t body = buf.size() - kHeaderLen - after.size();
  if (body > kRawDataBit) {
    return HalvoError(HalvoErrorCode::OutOfLimit,
                      fmt::format("TcpInterface::encode_box/len error: {} bytes, at most {}", body, kRawDataBit));
  }
  raw::store_be<uint16_t>(buf.data(), static_cast<uint16_t>(body));
  return after;
}

}  // namespace

HalvoResult<MutBytes> encode_first_box(const PackageBox& box, MutBytes buf, const protocol::FirstBoxEncodeContext& ctx) {
  if (buf.size() < kHeaderLen) return buffer_not_enough();
  TOLM_INFO(kTcpTarget, "packagebox FirstBoxEncodeContext buf_len={} box_header_len={}", buf.size(), kHeaderLen);
  HALVO_TRY(MutBytes after, protocol::raw_encode_with_context(box, buf.subspan(kHeaderLen), ctx));
  return finish_frame(buf, after);
}

HalvoResult<MutBytes> encode_box(const PackageBox& box, MutBytes buf) {
  if (buf.size() < kHeaderLen) return buffer_not_enough();
  TOLM_INFO(kTcpTarget, "packagebox FirstBoxEncodeContext buf_len={} box_header_len={}", buf.size(), kHeaderLen);
  HALVO_TRY(MutBytes after, protocol::raw_encode_tcp(box, buf.subspan(kHeaderLen)));
  return finish_frame(buf, after);
}

HalvoResult<MutBytes> encode_raw_data(ConstBytes data, MutBytes buf) {
  // Empty data would give a header equal to kRawDataBit, which read_header takes for a box of that
  // length.
  if (data.empty() || data.size() > kMaxRawData) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("TcpInterface::encode_raw_data/len error: {} bytes, 1 to {}", data.size(),
                                  kMaxRawData));
  }
  if (buf.size() < kHeaderLen + data.size()) return buffer_not_enough();
  raw::store_be<uint16_t>(buf.data(), static_cast<uint16_t>(data.size() | kRawDataBit));
  std::memcpy(buf.data() + kHeaderLen, data.data(), data.size());
  return buf.subspan(kHeaderLen + data.size());
}

HalvoResult<FrameHeader> read_header(uint16_t header, size_t reader_capacity) {
  FrameHeader h;
  // Strictly greater: a header equal to kRawDataBit is the longest box finish_frame lets through,
  // while kRawDataBit + 5 announces 5 bytes of raw data.
  if (header > kRawDataBit) {
    h.raw_data = true;
    h.body_len = header - kRawDataBit;
  } else {
    h.body_len = header;
  }
  if (h.body_len > reader_capacity) return buffer_not_enough();
  return h;
}

HalvoResult<PackageBox> decode_box(MutBytes body, const DeviceId& remote, const MixAesKey& key) {
  return protocol::decode_stream_box(body, remote, key);
}

}  // namespace tcp

}  // namespace tolm_yro::interface
