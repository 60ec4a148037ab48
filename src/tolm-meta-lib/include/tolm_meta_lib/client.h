#pragma once
// The meta chain's HTTP client: view requests as hexadecimal text in a POST
// to <service>/view, answers read whole and decoded (a result, or the
// service's error code). Every request opens a connection of its own; no
// state is kept between calls, so one client serves any number of tasks.
//
//   auto client = *MetaClient::create(MetaTarget::from_channel());
//   auto obj = co_await client.get_object(id);   // none, the object, or an error
//
// An answer body is capped (kMaxAnswerBytes) before it is decoded; an
// answer over the cap is an HttpError like a broken-off one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_asio/http_client.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base_meta/nft/nft.h"
#include "tolm_base_meta/view/view.h"
#include "tolm_meta_lib/meta_target.h"

namespace tolm_meta_lib::client {

using tolm_base::AnyNamedObject;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_base_meta::nft::NameRecord;
using tolm_base_meta::view::ViewRequest;
using tolm_base_meta::view::ViewResponse;

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

inline constexpr std::string_view kTarget = "tolm_meta_lib::client";
// The largest answer body read: a block or a list of logs fits many times,
// an answering peer cannot make us hold more.
inline constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

struct MetaObjectFetch {
  AnyNamedObject object;
  std::vector<uint8_t> object_raw;  // the bytes the object was decoded from
};

// An object lookup that says, on failure, whether the fault lies in the
// object the service returned (bytes that do not decode, another id) rather
// than in reaching or understanding the service.
struct MetaObjectLookup {
  HalvoResult<std::optional<MetaObjectFetch>> result;
  bool object_fault = false;
};

class MetaClient {
 public:
  // The client of the target's service; the error of MetaTarget::meta_url
  // (Formal) otherwise.
  [[nodiscard]] static HalvoResult<MetaClient> create(const MetaTarget& target);
  // The client whose base is the URL text with one "/" appended when it
  // does not end in one; the text must be an absolute hierarchical URL.
  [[nodiscard]] static HalvoResult<MetaClient> with_service_url(std::string_view url);

  // The base URL text, ending in "/".
  const std::string& base_url() const { return base_url_; }

  [[nodiscard]] HalvoResult<tolm_asio::HttpRequest> build_view_request(const ViewRequest& req) const;
  [[nodiscard]] HalvoResult<tolm_asio::HttpRequest> raw_data_request(const ObjectId& id) const;

  // One exchange; buf is scratch space for the decoded answer.
  Task<ViewResponse> request(tolm_asio::HttpRequest req, std::vector<uint8_t>& buf) const;

  Task<std::vector<uint8_t>> get_raw_data(ObjectId id) const;
  Task<std::optional<MetaObjectFetch>> get_object(ObjectId id) const;
  boost::asio::awaitable<MetaObjectLookup> lookup_object(ObjectId id) const;
  Task<std::optional<NameRecord>> get_name(std::string name) const;

  // The time limit and the other client settings; the cap stays.
  void set_http_options_for_test(tolm_asio::HttpClientOptions options);

 private:
  MetaClient() = default;

  std::string base_url_;
  std::string logged_url_;  // the base without user information
  tolm_asio::HttpClientOptions options_;
};

// The answer text of the service as the client reads it: error code 1 is
// NotFound "NotFound", another code c MetaError(c) "meta err".
[[nodiscard]] HalvoResult<ViewResponse> decode_answer(std::string_view text, std::vector<uint8_t>& buf);
// The object in bytes fetched for id: decoded (bytes after it are not
// looked at) and its computed id checked; InvalidFormat or Unmatch, logged.
[[nodiscard]] HalvoResult<MetaObjectFetch> decode_object(const ObjectId& id, std::vector<uint8_t> raw);
// The steps after an answer is decoded, as the lookups take them: the
// kind each lookup waits for ("get desc failed", "get name info failed"
// otherwise), and an object lookup's outcome from its raw-data step.
[[nodiscard]] HalvoResult<std::vector<uint8_t>> raw_data_of(ViewResponse resp);
[[nodiscard]] HalvoResult<std::optional<NameRecord>> name_of(ViewResponse resp);
MetaObjectLookup object_lookup_of(const ObjectId& id, HalvoResult<std::vector<uint8_t>> raw);
// A body in the charset its content type names (utf-8 when none; utf-8,
// us-ascii and iso-8859-1 are read), as UTF-8 text; HttpError otherwise.
[[nodiscard]] HalvoResult<std::string> body_text(const tolm_asio::HttpResponse& resp);

}  // namespace tolm_meta_lib::client

namespace tolm_meta_lib {
using client::MetaClient;
using client::MetaObjectFetch;
}  // namespace tolm_meta_lib
