#pragma once
// The metric that orders device ids: the byte-wise XOR of two ids, compared
// as a 256-bit unsigned number with byte 0 most significant. It picks the
// super node nearest to a device.

#include <cstdint>

#include "tolm_base/objects/named_objects.h"

namespace tolm_yro::dht {

using tolm_base::DeviceId;
using tolm_base::ObjectId;

struct DhtNode {
  static ObjectId distance(const ObjectId& a, const ObjectId& b) {
    ObjectId::Bytes d{};
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(x[i] ^ y[i]);
    return ObjectId(d);
  }
  static ObjectId distance(const DeviceId& a, const DeviceId& b) { return distance(a.object_id(), b.object_id()); }
};

}  // namespace tolm_yro::dht
