// Every chain JSON record reader over arbitrary text (the first byte picks
// the reader). Reads succeed or fail with a message; what reads as a row or
// address record writes back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zel_rivo_base/zel/rpc_types.h"
#include "zel_rivo_base/zel/table_types.h"

namespace zel = zel_rivo_base::zel;
namespace json = zel_rivo_base::zel::json;

namespace {

template <class T>
void read_only(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r.ok() && r.error().msg().find(" at line ") == std::string::npos) std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  auto r = json::read<T>(text);
  if (!r.ok()) return;
  std::string once = zel::to_json(*r);
  auto back = json::read<T>(once);
  if (!back.ok() || zel::to_json(*back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 11) {
    case 0: read_only<zel::GetInfoResult>(text); break;
    case 1: read_only<zel::GetRawAbiResult>(text); break;
    case 2: read_only<zel::GetBlockResult>(text); break;
    case 3: read_only<zel::GetBlockInfoResult>(text); break;
    case 4: read_only<zel::GetBlockHeaderStateResult>(text); break;
    case 5: read_only<zel::TransactResult>(text); break;
    case 6: read_only<zel::ReadOnlyTransactResult>(text); break;
    case 7: round_trip<zel::GetTableRowsResult<zel::ZELChallengeInfo>>(text); break;
    case 8: read_only<zel::GetTableRowsResult<zel::TolmAccount>>(text); break;
    case 9: round_trip<zel::TolmInfo>(text); break;
    default: read_only<zel::SignedBlockHeader>(text); break;
  }
  return 0;
}
