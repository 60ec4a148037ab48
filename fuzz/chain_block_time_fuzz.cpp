// A chain block's time stamp and id as a reference block for a transaction's
// header, from get_block_info or get_block (the block header's time): any
// text parses or fails with an error; a header that forms expires exactly
// the given seconds after the stamp, and a time that formats reads back.
//
// Input: 1 byte flags (bit 0: the stamp sits in a block header, bit 1: no
// stamp at all), 2 bytes expiry seconds (big-endian), 1 byte id length, the
// id text, the stamp text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet_log.h"
#include "zel_rivo_base/zel/abi.h"
#include "zel_rivo_base/zel/zel_api.h"

using namespace zel_rivo_base::zel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const int64_t expire = (int64_t{data[1]} << 8) | data[2];
  const size_t id_len = data[3];
  if (size < 4 + id_len) return 0;
  BlockTaposInfo ref;
  ref.block_num = 0x12345 + id_len;
  ref.id.assign(reinterpret_cast<const char*>(data + 4), id_len);
  std::string stamp(reinterpret_cast<const char*>(data + 4 + id_len), size - 4 - id_len);
  if ((flags & 2) == 0) {
    if ((flags & 1) != 0) {
      ref.header.emplace();
      ref.header->timestamp = stamp;
    } else {
      ref.timestamp = stamp;
    }
  }

  auto header = ZelApi::transaction_header(ref, expire);
  auto at = parse_time_point_sec(stamp);
  if (header.ok()) {
    if ((flags & 2) != 0 || !at.ok()) std::abort();
    if (header->ref_block_num != static_cast<uint16_t>(ref.block_num & 0xffff)) std::abort();
    auto exp = parse_time_point_sec(header->expiration);
    if (!exp.ok() || *exp != *at + expire) std::abort();
  }
  if (at.ok()) {
    auto text = format_time_point_sec(*at);
    if (text.ok()) {
      auto back = parse_time_point_sec(*text);
      if (!back.ok() || *back != *at) std::abort();
    }
  }
  return 0;
}
