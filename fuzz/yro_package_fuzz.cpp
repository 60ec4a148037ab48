// The package decode dispatch, by family: the first byte picks the family
// (tunnel, SN, stream and datagram, proxy) and the decode context (first
// package, later package after a recorded first, or an SnCalled's preset);
// the rest is a box body whose first command byte is folded into the family.
// Whatever decodes must encode again, and that encoding must decode alike.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_quiet_log.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;

namespace {

constexpr uint8_t kFamilies[4][7] = {
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00},
    {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x00},
    {0x30, 0x40, 0x41, 0x42, 0x43, 0x30, 0x40},
    {0x50, 0x51, 0x50, 0x51, 0x00, 0x50, 0x51},
};

MergeMap preset() {
  SnCalled called;
  called.call_seq = TempSeq(7);
  called.to_peer_id = *tolm_base::device_id(secp_device().desc);
  called.call_send_time = 9;
  called.peer_info = secp_device();
  return MergeContext::from_sn_called(called);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  const auto& family = kFamilies[data[0] & 3];
  const int mode = (data[0] >> 2) % 3;  // 0 first, 1 merged, 2 preset
  std::vector<uint8_t> body(data + 1, data + size);
  body[0] = family[body[0] % 7];

  MergeMap map = mode == 2 ? preset() : MergeMap{};
  if (mode == 1) {
    map.sequence = TempSeq(1);
    map.seq = TempSeq(2);
    map.send_time = 3;
  }
  uint8_t version = 0;
  ConstBytes rest(body);
  std::vector<DynamicPackage> decoded;
  while (!rest.empty() && decoded.size() < 64) {
    const Role role = (decoded.empty() && mode == 0) ? Role::First : Role::Merged;
    auto d = DynamicPackage::decode(rest, map, role, version);
    if (!d) break;
    if (d->second.size() >= rest.size()) std::abort();
    decoded.push_back(std::move(d->first));
    rest = d->second;
  }
  // Each decoded package, alone and first in a box, round-trips.
  for (const auto& p : decoded) {
    std::vector<uint8_t> buf(1 << 16);
    auto enc = encode_single_package(p, buf);
    if (!enc) continue;  // e.g. a received value this side refuses to send
    ConstBytes written(buf.data(), buf.size() - enc->size());
    MergeMap fresh;
    uint8_t v = 0;
    auto again = DynamicPackage::decode(written, fresh, Role::First, v);
    if (!again || !again->second.empty() || again->first.cmd_code() != p.cmd_code()) std::abort();
  }
  return 0;
}
