#pragma once
// How the TCP interface puts boxes and raw data in its frames, and reads a
// frame's header. Buffers only: no sockets. (A UDP datagram is sorted by
// udp_datagram::sort of udp.h, a connection's first frame checked by
// accept_first_frame of tcp_frame.h.)
//
// TCP frame: a u16 big-endian header, then the body. A header h of 0x8001
// or more is raw data of h - 0x8000 bytes; any other value a box of h bytes
// (0x8000 is a 32768-byte box). The first frame of a connection is a
// datagram-form box; every later box frame the stream form.

#include <cstdint>

#include "tolm_base/base/endpoint.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::interface {

using protocol::BoxKeyLookup;
using protocol::ConstBytes;
using protocol::DeviceId;
using protocol::MixAesKey;
using protocol::MutBytes;
using protocol::PackageBox;
using tolm_base::Endpoint;
using tolm_base::HalvoResult;

namespace tcp {

inline constexpr size_t kHeaderLen = 2;
inline constexpr uint16_t kRawDataBit = 0x8000;
inline constexpr size_t kMaxRawData = 0x7FFF;

// Header, then the datagram form with the given options.
[[nodiscard]] HalvoResult<MutBytes> encode_first_box(const PackageBox& box, MutBytes buf,
                                                     const protocol::FirstBoxEncodeContext& ctx);
// Header, then the stream form.
[[nodiscard]] HalvoResult<MutBytes> encode_box(const PackageBox& box, MutBytes buf);
// Header L + 0x8000, then the data; 1 to 0x7FFF bytes (a 0-byte frame would
// read as a 32768-byte box).
[[nodiscard]] HalvoResult<MutBytes> encode_raw_data(ConstBytes data, MutBytes buf);

struct FrameHeader {
  bool raw_data = false;
  size_t body_len = 0;
};
// What a header announces; a body longer than the reader's buffer is
// OutOfLimit "buffer not enough".
[[nodiscard]] HalvoResult<FrameHeader> read_header(uint16_t header, size_t reader_capacity);

// A later box frame's body under the connection's remote and key.
[[nodiscard]] HalvoResult<PackageBox> decode_box(MutBytes body, const DeviceId& remote, const MixAesKey& key);

}  // namespace tcp

}  // namespace tolm_yro::interface
