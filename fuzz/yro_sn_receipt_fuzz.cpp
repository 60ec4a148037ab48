// The SN service receipt and the receipt with its signature, as an SnPing
// carries them: the first byte picks which; the rest is decoded. A receipt
// that decodes encodes back to exactly the 38 bytes it came from; a signed
// one encodes to what decodes alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/sn/sn_service_receipt.h"

using tolm_yro::sn::ReceiptWithSignature;
using tolm_yro::sn::SnServiceReceipt;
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
    if (std::memcmp(buf.data(), in.data(), buf.size()) != 0) std::abort();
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
