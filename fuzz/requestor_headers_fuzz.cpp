// The tolm- header readers and the common-header reader of an incoming
// request over any header list. The input is "name: value" lines. Nothing
// crashes, a reader takes the last value of a name or fails with the
// header's name in its message, and the percent form reads back what it
// wrote.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "tolm_lib/base/requestor_helper.h"

namespace {

using tolm_lib::RequestorHelper;

tolm_lib::HttpHeaders split_headers(std::string_view in) {
  tolm_lib::HttpHeaders headers;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

template <class T>
void read_typed(const tolm_lib::HttpHeaders& h, std::string_view name) {
  auto r = RequestorHelper::decode_optional_header<T>(h, name);
  const std::string* last = RequestorHelper::last_header(h, name);
  if (!last && (!r.ok() || r->has_value())) std::abort();
  if (!r.ok() && (r.error().code() != tolm_base::HalvoErrorCode::InvalidFormat ||
                  !r.error().msg().starts_with("invalid header format: " + std::string(name) + " = " + *last))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  const auto headers = split_headers(std::string_view(reinterpret_cast<const char*>(data), size));

  read_typed<uint32_t>(headers, tolm_lib::kHeaderFlags);
  read_typed<uint64_t>(headers, tolm_lib::kHeaderObjectUpdateTime);
  read_typed<tolm_lib::NONAPILevel>(headers, tolm_lib::kHeaderApiLevel);
  read_typed<tolm_lib::NONAction>(headers, tolm_lib::kHeaderNonAction);
  read_typed<tolm_base::ObjectId>(headers, tolm_lib::kHeaderTarget);
  read_typed<tolm_base::DeviceId>(headers, tolm_lib::kHeaderSource);
  if (auto id = RequestorHelper::decode_header<tolm_base::ObjectId>(headers, tolm_lib::kHeaderObjectId); id.ok()) {
    // A taken id reads back from its own text.
    if (!(*tolm_base::ObjectId::from_str(id->to_string()) == *id)) std::abort();
  }

  const auto source = tolm_lib::RequestSourceInfo::new_other_zone_dec(std::nullopt);
  auto common = tolm_lib::NONRequestHandler::decode_common_headers(headers, source);
  if (common.ok()) {
    if (!(common->source == source)) std::abort();
    if (!RequestorHelper::last_header(headers, tolm_lib::kHeaderFlags) && common->flags != 0) std::abort();
    if (!RequestorHelper::last_header(headers, tolm_lib::kHeaderApiLevel) &&
        common->level != tolm_lib::NONAPILevel::Router) {
      std::abort();
    }
    // The path's percent form reads back as the path.
    if (common->req_path) {
      auto again = RequestorHelper::decode_encoded_header_value("p", RequestorHelper::percent_encode(*common->req_path));
      if (!again.ok() || *again != *common->req_path) std::abort();
    }
  }
  for (const auto& [name, value] : headers) {
    // Anything the writer takes carries no control byte.
    tolm_lib::HttpHeaders out;
    if (RequestorHelper::insert_header(out, name, value).ok() &&
        (!RequestorHelper::is_valid_header_value(out.back().second) || out.size() != 1)) {
      std::abort();
    }
  }
  return 0;
}
