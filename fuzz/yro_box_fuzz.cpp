// Received bytes on the box paths. The first byte picks: a UDP box under a
// preloaded key (its hash put in front), a key block opened by a local
// RSA-1024 or secp256k1 key, a later TCP frame body under the connection
// key, or the UDP interface's sorting of a datagram. Every input decodes or
// fails cleanly, and a sorted box holds a package.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/box_frames.h"
#include "tolm_yro/interface/udp.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  std::vector<uint8_t> in(data + 1, data + size);
  switch (data[0] % 5) {
    case 0: {
      OneKeyStore ks(secp_key());
      auto h = fixed_pair().base_hash();
      in.insert(in.begin(), h.bytes.begin(), h.bytes.end());
      auto box = raw_decode_in_place(in, PackageBoxDecodeContext{ks, {}});
      if (box && box->remote != *tolm_base::device_id(secp_device().desc)) std::abort();
      break;
    }
    case 1: {
      OneKeyStore ks(rsa_key());
      (void)raw_decode_in_place(in, PackageBoxDecodeContext{ks, {}});
      break;
    }
    case 2: {
      OneKeyStore ks(secp_key());
      std::vector<uint8_t> scratch(in.size());
      // A box that opens a key block starts with the Exchange that carries
      // the key; one led by the preloaded key's hash needs none.
      const auto known = fixed_pair().base_hash();
      const bool by_hash = in.size() >= known.bytes.size() &&
                           std::equal(known.bytes.begin(), known.bytes.end(), in.begin());
      auto box = raw_decode_with_scratch(in, scratch, PackageBoxDecodeContext{ks, {}});
      if (box && !by_hash && (box->packages.empty() || box->packages[0].cmd_code() != PackageCmdCode::Exchange)) {
        std::abort();
      }
      break;
    }
    case 3: {
      auto box = tolm_yro::interface::tcp::decode_box(in, *tolm_base::device_id(secp_device().desc), fixed_pair());
      if (box && box->packages.empty()) std::abort();
      break;
    }
    default: {
      OneKeyStore ks(secp_key());
      auto sorted = tolm_yro::interface::udp_datagram::sort(in, ks);
      if (auto* box = std::get_if<PackageBox>(&sorted); box && box->packages.empty()) std::abort();
      break;
    }
  }
  return 0;
}
