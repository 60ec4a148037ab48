// The check of the box a TCP call reads back from its SN, on whatever
// packages decode: a success is always the callee's own desc, a failure
// always one of the check's own errors.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet_log.h"
#include "tolm_yro/sn/call.h"
#include "yro_sn_fuzz_util.h"

using namespace yro_fuzz;
using tolm_base::HalvoErrorCode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  static const auto callee = *tolm_base::device_id(secp_device().desc);
  PackageBox box(callee, fixed_pair());
  box.append(sn_packages(data + 1, size - 1));
  // Now and then with nothing past a leading Exchange.
  if ((data[0] & 0x80) != 0 && !box.packages.empty() && box.packages.front().cmd_code() == PackageCmdCode::Exchange)
    box.packages.erase(box.packages.begin() + 1, box.packages.end());
  auto r = tolm_yro::sn::tcp_call_answer(box, callee);
  if (r) {
    auto id = tolm_base::device_id(r->desc);
    if (!id || !(*id == callee)) std::abort();
    return 0;
  }
  const std::string msg(r.error().msg());
  const bool known = msg == "empty resp box" || msg == "invalid resp box type" || msg == "sn response error" ||
                     msg == "invalid callee desc";
  if (!known) std::abort();
  if ((msg == "empty resp box" || msg == "invalid resp box type") && r.error().code() != HalvoErrorCode::Failed)
    std::abort();
  return 0;
}
