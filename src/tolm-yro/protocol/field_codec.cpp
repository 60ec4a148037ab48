/*
 * Holds the shared helpers for device ids and missing fields, and the presets for a payload box
 * inside an SN call. from_sn_call serves the encoding side and from_sn_called the decoding side.
 * They must yield equal values, because a field the encoder skips is restored from the decoder's
 * preset.
 */
#include "protocol/field_codec.h"

#include <fmt/core.h>

namespace tolm_yro::protocol {

namespace field {

HalvoError no_merged(std::string_view name) {
  return HalvoError(HalvoErrorCode::InvalidData, fmt::format("field {} no merged", name));
}

std::optional<DeviceId> device_id_of(const Device& device) {
  auto id = tolm_base::device_id(device.desc);
  if (!id) return std::nullopt;
  return *id;
}

// id may be null and is written only on success, but out is already overwritten when the id
// computation fails.
HalvoResult<ConstBytes> read_device(Device& out, ConstBytes buf, DeviceId* id) {
  HALVO_TRY(ConstBytes rest, raw::decode_into(out, buf));
  auto computed = tolm_base::device_id(out.desc);
  if (!computed) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("Device::raw_decode/device_id error: {}", computed.error().msg()));
  }
  if (id != nullptr) *id = *computed;
  return rest;
}

}  // namespace field

HalvoResult<SharedDevice> share_device(const Device& device, std::string_view what) {
  auto id = tolm_base::device_id(device.desc);
  if (!id) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("{}/device_id error: {}", what, id.error().msg()));
  }
  // The device is copied, so the result does not depend on the argument's lifetime.
  return SharedDevice{std::make_shared<const Device>(device), *id};
}

MergeMap MergeContext::from_sn_call(const SnCall& call) {
  MergeMap m;
  m.sequence = call.seq;
  m.to_device_id = call.to_peer_id;
  m.from_device_id = call.from_peer_id;
  m.send_time = call.send_time;
  if (call.peer_info) {
    // A device without an id cannot be compared, so it is not preset: the
    // payload's packages then carry their own.
    if (auto id = field::device_id_of(*call.peer_info)) {
      m.device_desc = SharedDevice{std::make_shared<const Device>(*call.peer_info), *id};
    }
  }
  return m;
}

MergeMap MergeContext::from_sn_called(const SnCalled& called) {
  MergeMap m;
  m.sequence = called.call_seq;
  m.to_device_id = called.to_peer_id;
  m.send_time = called.call_send_time;
  // A decoded SnCalled always has a peer_info with an id.
  if (auto id = field::device_id_of(called.peer_info)) {
    m.device_desc = SharedDevice{std::make_shared<const Device>(called.peer_info), *id};
    // Derived from the device, whereas from_sn_call copies the call's own from_peer_id.
    m.from_device_id = *id;
  }
  return m;
}

}  // namespace tolm_yro::protocol
