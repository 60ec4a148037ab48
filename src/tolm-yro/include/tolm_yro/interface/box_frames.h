#pragma once
// How the UDP and TCP interfaces put boxes and raw data on their channels,
// and how they tell the two apart on receipt. Buffers only: no sockets.
//
// TCP frame: a u16 big-endian header, then the body. A header h of 0x8001
// or more is raw data of h - 0x8000 bytes; any other value a box of h bytes
// (0x8000 is a 32768-byte box). The first frame of a connection is a
// datagram-form box; every later box frame the stream form.
// UDP: a datagram whose first byte has the top bit set is raw data (an
// 8-byte mix hash with that bit set, then the data) when the key store
// knows the hash; anything else is a datagram-form box.

#include <cstdint>
#include <optional>
#include <variant>

#include "tolm_base/base/endpoint.h"
#include "tolm_yro/history/keystore.h"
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

// The first frame of an accepted connection: it must be a box (raw data is
// InvalidData "recv first box raw data from <remote>"), decoded in place as
// the datagram form; a leading Exchange must verify for the local device
// (InvalidData "tcp exchg verify failed." otherwise).
[[nodiscard]] HalvoResult<PackageBox> decode_first_frame(const FrameHeader& header, MutBytes body,
                                                         BoxKeyLookup& keystore, const DeviceId& local_id,
                                                         const Endpoint& remote);

}  // namespace tcp

namespace udp {

struct RawData {
  DeviceId remote;
  MixAesKey key;
  ConstBytes data;  // the bytes after the mix hash, a view of the datagram
};
struct Dropped {};

using Received = std::variant<Dropped, RawData, PackageBox>;

// Classifies and decodes one received datagram in place. A failure is
// logged (the interface's text, " decode failed, ...") and the datagram
// dropped.
Received classify_datagram(MutBytes datagram, BoxKeyLookup& keystore, const Endpoint& local, const Endpoint& from);

// A decoded box led by an Exchange is taken only when the Exchange verifies
// for the local device; its key is then recorded for the box's remote. A
// box that fails is logged ("<interface> exchg verify failed, from <from>")
// and dropped (false). A box without a leading Exchange passes unchanged.
// The signature check is the caller's to run off the receive loop.
bool admit_box(const PackageBox& box, const history::Keystore& keystore, const DeviceId& local_id,
               const Endpoint& local, const Endpoint& from);

enum class Route : uint8_t { Drop, Tunnel, Sn, Proxy };
// Where a decoded box goes, by its first package that is not an Exchange;
// an interface reserved for SN traffic takes only SN packages.
Route route_box(const PackageBox& box, bool sn_only);

// The interface's text in log lines: "UdpInterface {local:<endpoint>}".
std::string interface_text(const Endpoint& local);

}  // namespace udp

}  // namespace tolm_yro::interface
