// The meta client's answer path from the service's body to what a lookup
// returns: the body read in the charset its content type names, the answer
// text decoded, then the object lookup (its kind check, not-found and error
// messages, object decode and id check) and the name lookup.
//
// Input: byte 0 picks the content type (low 3 bits) and whether the id asked
// for is the one computed from the returned bytes (bit 3, so a well-formed
// answer reaches the success path); the rest is the body.
#include <string>
#include <string_view>
#include <vector>

#include "meta_fuzz.h"
#include "tolm_meta_lib/client.h"

using namespace tolm_meta_lib::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_support::quiet_log();
  static const char* const kTypes[] = {"",
                                       "text/plain",
                                       "text/plain;charset=utf-8",
                                       "text/plain; charset=US-ASCII",
                                       "text/plain; charset=\"iso-8859-1\"",
                                       "text/html; charset=koi8-r",
                                       "text/plain; charset=",
                                       "text/plain;;charset=utf-8;"};
  const uint8_t mode = data[0];
  tolm_asio::HttpResponse resp;
  resp.status = 200;
  if (std::string_view(kTypes[mode & 7]).size()) resp.headers.emplace_back("Content-Type", kTypes[mode & 7]);
  resp.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  meta_fuzz::within_heap_bound(size, [&] {
    auto text = body_text(resp);
    if (!text.ok()) {
      META_FUZZ_CHECK(text.error().code() == tolm_base::HalvoErrorCode::HttpError);
      return;
    }
    std::vector<uint8_t> scratch;
    auto answer = decode_answer(*text, scratch);
    if (!answer.ok()) {
      // The lookup's error messages are built from it.
      auto failed = object_lookup_of(ObjectId(), answer.error());
      META_FUZZ_CHECK(answer.error().code() == tolm_base::HalvoErrorCode::NotFound ? failed.result.ok()
                                                                                     : !failed.result.ok());
      return;
    }
    auto name = name_of(*answer);
    META_FUZZ_CHECK(name.ok() == (answer->kind() == ViewResponse::Kind::NameLookup));
    auto raw = raw_data_of(std::move(*answer));
    ObjectId id;
    if (raw.ok() && (mode & 8)) {
      auto decoded = AnyNamedObject::raw_decode(*raw);
      if (decoded.ok()) {
        if (auto computed = decoded->first.calculate_id(); computed.ok()) id = *computed;
      }
    }
    std::vector<uint8_t> copy = raw.ok() ? *raw : std::vector<uint8_t>{};
    auto lookup = object_lookup_of(id, std::move(raw));
    if (lookup.result.ok() && lookup.result->has_value()) {
      const auto& fetched = **lookup.result;
      META_FUZZ_CHECK(fetched.object_raw == copy);
      auto computed = fetched.object.calculate_id();
      META_FUZZ_CHECK(computed.ok() && *computed == id);
    }
    META_FUZZ_CHECK(!lookup.object_fault || !copy.empty() || !lookup.result.ok());
  });
  return 0;
}
