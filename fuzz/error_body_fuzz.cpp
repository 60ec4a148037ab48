// A failed answer's status and body as error_from_resp reads them: the
// first two bytes are the status, the rest is the body. The result is an
// error of the status's kind unless the body is a peer's error object.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet_log.h"
#include "tolm_base/codec/json_codec.h"
#include "tolm_lib/base/requestor_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  const unsigned status = 100u + (unsigned(data[0]) << 8 | data[1]) % 500u;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  using tolm_lib::RequestorHelper;
  const auto e = RequestorHelper::error_from_body(status, body);
  auto peer = tolm_base::codec::json::error_from_json_text(body);
  if (peer.ok()) {
    if (!(e.code() == peer->error.code()) || e.msg() != peer->error.msg()) std::abort();
  } else if (!(e.code() == RequestorHelper::status_to_error_code(status)) || e.msg() != body) {
    std::abort();
  }
  // What this side writes for that error reads back as its code with the
  // code's short text (an Ok, as an empty 204, with none).
  const auto answer = RequestorHelper::trans_error(e);
  const auto back = RequestorHelper::error_from_body(answer.status, answer.body);
  const std::string text = e.code() == tolm_base::HalvoErrorCode::Ok
                               ? std::string()
                               : std::string(RequestorHelper::answer_text(e.code()));
  if (!(back.code() == e.code()) || back.msg() != text) std::abort();
  return 0;
}
