// Chain key texts, GraphQL string escaping and stack request paths: any text
// parses or fails with an error; a public key that parses writes a legacy
// text that reads back to the same key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "zel_rivo_base/shared_tolm_stack_ex.h"
#include "zel_rivo_base/zel/tracker_types.h"
#include "zel_rivo_base/zel/zel_secret_key.h"

using namespace zel_rivo_base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)zel::ZelSecretKey::from_str(s);
  auto pub = zel::ZelPublicKey::from_str(s);
  if (pub && pub->key_type() == zel::ZelKeyType::K1) {
    auto legacy = pub->to_legacy_string();
    if (!legacy) std::abort();
    auto back = zel::ZelPublicKey::from_str(*legacy);
    if (!back || !(*back == *pub)) std::abort();
  }
  // Inside the quotes every quote and control character is escaped.
  auto g = zel::graphql_string(s);
  if (g.size() < 2 || g.front() != '"' || g.back() != '"') std::abort();
  for (size_t i = 1; i + 1 < g.size(); ++i) {
    if (g[i] == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (g[i] == '"' || static_cast<unsigned char>(g[i]) < 0x20) std::abort();
  }
  auto p = shared_tolm_stack_ex::StackRequestPath::parse(s);
  if (p) {
    auto again = shared_tolm_stack_ex::StackRequestPath::parse(p->to_string());
    if (!again || again->req_path != p->req_path || !(again->target == p->target)) std::abort();
  }
  return 0;
}
