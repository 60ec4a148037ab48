#include "tolm_yro/interface/box_frames.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_yro::interface {

namespace raw = tolm_base::codec::raw;
using protocol::Exchange;
using protocol::PackageCmdCode;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace tcp {

namespace {

constexpr std::string_view kTcpTarget = "tolm_yro::interface::tcp";

HalvoError buffer_not_enough() { return HalvoError(HalvoErrorCode::OutOfLimit, "buffer not enough"); }

// Writes the body's length into the header; a body the header cannot
// announce as a box is refused rather than sent as something else.
HalvoResult<MutBytes> finish_frame(MutBytes buf, MutBytes after) {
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

HalvoResult<PackageBox> decode_first_frame(const FrameHeader& header, MutBytes body, BoxKeyLookup& keystore,
                                           const DeviceId& local_id, const Endpoint& remote) {
  if (header.raw_data) {
    return HalvoError(HalvoErrorCode::InvalidData, "recv first box raw data from " + remote.to_string());
  }
  HALVO_TRY(PackageBox box, protocol::raw_decode_in_place(body, protocol::PackageBoxDecodeContext{keystore, {}}));
  if (!box.packages.empty()) {
    if (const Exchange* e = box.packages.front().get_if<Exchange>(); e != nullptr && !e->verify(local_id)) {
      return HalvoError(HalvoErrorCode::InvalidData, "tcp exchg verify failed.");
    }
  }
  return box;
}

}  // namespace tcp

namespace udp {

namespace {
constexpr std::string_view kUdpTarget = "tolm_yro::interface::udp";
}  // namespace

std::string interface_text(const Endpoint& local) { return "UdpInterface {local:" + local.to_string() + "}"; }

Received classify_datagram(MutBytes datagram, BoxKeyLookup& keystore, const Endpoint& local, const Endpoint& from) {
  if (datagram.empty()) return Dropped{};
  if ((datagram[0] & 0x80) != 0) {
    auto h = raw::decode<protocol::KeyMixHash>(datagram);
    if (!h) {
      TOLM_ERROR(kUdpTarget, "{} decode failed, from={}, len={}, e={}", interface_text(local), from.to_string(),
                 datagram.size(), h.error().to_string());
      return Dropped{};
    }
    protocol::KeyMixHash hash = h->first;
    hash.bytes[0] &= 0x7F;
    if (auto found = keystore.find_by_mix_hash(hash)) {
      keystore.confirm_by_mix_hash(hash, *found);
      return RawData{found->remote, found->key, h->second};
    }
  }
  auto box = protocol::raw_decode_in_place(datagram, protocol::PackageBoxDecodeContext{keystore, {}});
  if (!box) {
    TOLM_ERROR(kUdpTarget, "{} decode failed, len={}, e={}", interface_text(local), datagram.size(),
               box.error().to_string());
    return Dropped{};
  }
  return std::move(*box);
}

bool admit_box(const PackageBox& box, const history::Keystore& keystore, const DeviceId& local_id,
               const Endpoint& local, const Endpoint& from) {
  if (box.packages.empty()) return true;
  const Exchange* e = box.packages.front().get_if<Exchange>();
  if (e == nullptr) return true;
  if (!e->verify(local_id)) {
    TOLM_ERROR(kUdpTarget, "{} exchg verify failed, from {}", interface_text(local), from.to_string());
    return false;
  }
  keystore.add_key(box.key, box.remote);
  return true;
}

Route route_box(const PackageBox& box, bool sn_only) {
  const protocol::DynamicPackage* first = box.first_non_exchange();
  if (first == nullptr) return Route::Drop;
  const uint8_t code = protocol::as_u8(first->cmd_code());
  const bool sn = code >= 0x20 && code <= 0x25;
  if (sn_only && !sn) return Route::Drop;
  if (sn) return Route::Sn;
  if (code == 0x50 || code == 0x51) return Route::Proxy;
  return Route::Tunnel;
}

}  // namespace udp

}  // namespace tolm_yro::interface
