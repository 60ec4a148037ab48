// The SN service receipt and the receipt with its signature, as an SnPing
// carries them: the first byte picks which; the rest is decoded. A receipt
// that decodes encodes back to exactly the 38 bytes it came from (a start
// time past what the system clock holds, after the year 2262, comes back as
// that last time); a signed one encodes to what decodes alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_base/base/time.h"
#include "tolm_yro/protocol/sn_service_receipt.h"

using tolm_yro::protocol::ReceiptWithSignature;
using tolm_yro::protocol::SnServiceReceipt;
constexpr tolm_base::codec::raw::Purpose kSerialize = tolm_base::codec::raw::RawEncodePurpose::Serialize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  const tolm_base::codec::raw::ConstBytes in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto d = SnServiceReceipt::raw_decode(in);
    if (!d) return 0;
    if (d->second.size() + SnServiceReceipt::kRawLen != in.size()) std::abort();
    std::vector<uint8_t> buf(SnServiceReceipt::kRawLen);
    auto enc = d->first.raw_encode(tolm_base::codec::raw::MutBytes(buf), kSerialize);
    if (!enc || !enc->empty()) std::abort();
    auto be64 = [](const uint8_t* b) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
      return v;
    };
    const uint64_t last = tolm_base::base::time::kUnixEpochTime +
                          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::system_clock::duration::max())
                                                    .count());
    const uint64_t sent = be64(in.data() + 8);
    if (be64(buf.data() + 8) != std::min(sent, last)) std::abort();
    if (std::memcmp(buf.data(), in.data(), 8) != 0 || std::memcmp(buf.data() + 16, in.data() + 16, 22) != 0)
      std::abort();
    return 0;
  }
  auto d = ReceiptWithSignature::raw_decode(in);
  if (!d) return 0;
  if (d->second.size() >= in.size()) std::abort();
  auto len = d->first.raw_measure(kSerialize);
  if (!len) std::abort();
  std::vector<uint8_t> buf(*len);
  auto enc = d->first.raw_encode(tolm_base::codec::raw::MutBytes(buf), kSerialize);
  if (!enc || !enc->empty()) std::abort();
  auto again = ReceiptWithSignature::raw_decode(tolm_base::codec::raw::ConstBytes(buf));
  if (!again || !again->second.empty() || !(again->first == d->first)) std::abort();
  return 0;
}
