#pragma once
// The shared values of one box. The first package of a box records its keyed
// fields here; later packages leave out a field whose value equals the one
// recorded, and the receiver takes it back from here. Every merge key has a
// slot of its own type, so a value can never be read as another type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/protocol/package_code.h"

namespace tolm_yro::protocol {

using tolm_base::Device;
using tolm_base::DeviceId;
using tolm_base::crypto::AesKey;

// A device shared by the packages of one box, with the id it was compared by.
struct SharedDevice {
  std::shared_ptr<const Device> device;
  DeviceId id;
};

// One slot per merge key. Recording under a key replaces what was there.
struct MergeMap {
  std::optional<TempSeq> sequence;             // "sequence"
  std::optional<TempSeq> seq;                  // "seq"
  std::optional<DeviceId> to_device_id;        // "to_device_id"
  std::optional<DeviceId> from_device_id;      // "from_device_id"
  std::optional<DeviceId> sn_device_id;        // "sn_device_id"
  std::optional<DeviceId> sn_peer_id;          // "sn_peer_id"
  std::optional<uint64_t> send_time;           // "send_time"
  std::optional<SharedDevice> device_desc;     // "device_desc"
  std::optional<SharedDevice> to_peer_info;    // "to_peer_info"
  std::optional<AesKey> mix_key;               // "mix_key"
  std::optional<uint8_t> result;               // "result"
};

// A merge key: the slot it names and its text, which the errors quote.
template <class T>
struct MergeKey {
  std::optional<T> MergeMap::*slot;
  std::string_view name;
};

inline constexpr MergeKey<TempSeq> kKeySequence{&MergeMap::sequence, "sequence"};
inline constexpr MergeKey<TempSeq> kKeySeq{&MergeMap::seq, "seq"};
inline constexpr MergeKey<DeviceId> kKeyToDeviceId{&MergeMap::to_device_id, "to_device_id"};
inline constexpr MergeKey<DeviceId> kKeyFromDeviceId{&MergeMap::from_device_id, "from_device_id"};
inline constexpr MergeKey<DeviceId> kKeySnDeviceId{&MergeMap::sn_device_id, "sn_device_id"};
inline constexpr MergeKey<DeviceId> kKeySnPeerId{&MergeMap::sn_peer_id, "sn_peer_id"};
inline constexpr MergeKey<uint64_t> kKeySendTime{&MergeMap::send_time, "send_time"};
inline constexpr MergeKey<SharedDevice> kKeyDeviceDesc{&MergeMap::device_desc, "device_desc"};
inline constexpr MergeKey<SharedDevice> kKeyToPeerInfo{&MergeMap::to_peer_info, "to_peer_info"};
inline constexpr MergeKey<AesKey> kKeyMixKey{&MergeMap::mix_key, "mix_key"};
inline constexpr MergeKey<uint8_t> kKeyResult{&MergeMap::result, "result"};

struct SnCall;
struct SnCalled;

// The context of one box being encoded: what the first package recorded, and
// the values an SN call's payload box takes in place of its packages' own.
struct MergeContext {
  MergeMap values;
  const MergeMap* fixed_values = nullptr;

  // The preset of an SN call's payload box: "sequence" its seq,
  // "to_device_id" its to_peer_id, "from_device_id" its from_peer_id,
  // "send_time" its send_time and, when it carries one, "device_desc" its
  // peer_info.
  static MergeMap from_sn_call(const SnCall& call);
  // The preset the callee decodes that payload with: "sequence" call_seq,
  // "to_device_id" to_peer_id, "send_time" call_send_time, "device_desc"
  // peer_info, and "from_device_id" the caller's id that from_sn_call fixed
  // (the device id of peer_info), so the payload's packages decode with
  // their sender.
  static MergeMap from_sn_called(const SnCalled& called);
};

// The device and its id, or InvalidData for a device whose id cannot be
// computed (a desc without its key).
[[nodiscard]] HalvoResult<SharedDevice> share_device(const Device& device, std::string_view field);

}  // namespace tolm_yro::protocol
