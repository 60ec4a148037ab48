// The error body of a failed request, as a peer sends it: any text fails
// cleanly or gives an error whose own body text reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "tolm_base/codec/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  namespace json = tolm_base::codec::json;
  auto first = json::error_from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  const std::string text = json::error_to_json_text(first->error);
  auto back = json::error_from_json_text(text);
  if (!back || !(back->error.code() == first->error.code()) || back->error.msg() != first->error.msg()) std::abort();
  if (json::error_to_json_text(back->error) != text) std::abort();
  return 0;
}
