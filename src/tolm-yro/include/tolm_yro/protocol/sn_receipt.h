#pragma once
// The SN service receipt as the ping packages carry it: 38 bytes of fixed
// fields. The super-node client owns its meaning; the packages only move it.

#include <cstdint>

#include "tolm_base/codec/raw/raw.h"

namespace tolm_yro::protocol {

struct SnServiceReceipt {
  uint8_t version = 0;
  uint8_t grade = 0;
  uint16_t rto = 0;
  uint32_t duration = 0;    // milliseconds
  uint64_t start_time = 0;  // microseconds since 1601-01-01
  uint32_t ping_count = 0;
  uint32_t ping_resp_count = 0;
  uint32_t called_count = 0;
  uint32_t call_peer_count = 0;
  uint32_t connect_peer_count = 0;
  uint16_t call_delay = 0;

  friend bool operator==(const SnServiceReceipt&, const SnServiceReceipt&) = default;
  HALVO_RAW_FIELDS(version, grade, rto, duration, start_time, ping_count, ping_resp_count, called_count,
                   call_peer_count, connect_peer_count, call_delay)
};

}  // namespace tolm_yro::protocol
