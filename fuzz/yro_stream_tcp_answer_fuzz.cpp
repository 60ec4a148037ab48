// The connecting side's check of the answer to a stream's TcpSynConnection,
// on whatever packages decode: a success is always one TcpAckConnection of
// the stream's sequence carrying the remote's own description, a failure
// always the check's one error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet_log.h"
#include "tolm_yro/tunnel/builder/connect_stream.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;
using tolm_base::HalvoErrorCode;

namespace {

// The first command byte folded onto the packages a connection's answer
// holds (TcpAckConnection, Exchange, TcpAckAckConnection, TcpSynConnection),
// later ones taken as they come.
std::vector<DynamicPackage> answer_packages(const uint8_t* data, size_t size) {
  static constexpr uint8_t kFirst[4] = {0x00, 0x41, 0x42, 0x43};
  if (size == 0) return {};
  return decode_packages(data, size, kFirst[data[0] & 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  static const auto remote = *tolm_base::device_id(secp_device().desc);
  // The stream's sequence: 10 as the seeds carry it, or the input's choice.
  const tolm_yro::types::TempSeq sequence((data[0] & 0x80) != 0 ? data[1] : 10);
  PackageBox box(remote, fixed_pair());
  box.append(answer_packages(data + 2, size - 2));
  auto r = tolm_yro::tunnel::builder::tcp_ack_answer(box, sequence, remote);
  if (r) {
    auto id = tolm_base::device_id(r->to_device_desc.desc);
    if (!id || !(*id == remote) || !(r->sequence == sequence) || !r->to_device_desc.body) std::abort();
    size_t others = 0;
    for (size_t i = 0; i < box.packages.size(); ++i)
      if (!(i == 0 && box.packages[i].cmd_code() == PackageCmdCode::Exchange)) ++others;
    if (others != 1) std::abort();
    return 0;
  }
  if (r.error().code() != HalvoErrorCode::InvalidInput ||
      r.error().msg() != "tcp stream got error confirm when expecting TcpAckConnection")
    std::abort();
  return 0;
}
