#pragma once
// A meta-chain service for tests, on a loopback MockChain: POST /view takes
// a view request as hexadecimal text and answers, as hexadecimal text, "00"
// and a result or "01" and a 16-bit error code. It knows the objects and
// names it is given: a RawData request for a known id answers the object's
// bytes, an unknown id the code 1 (not found); a NameLookup answers the
// name's record with its status, "no record" for a name set so, and the code
// 1 for any other. Anything else it does not understand answers the code 2.
//
//   auto meta = *MockMetaChain::start();
//   meta->put_object(id, bytes);
//   meta->set_fault(MetaFault::drop());         // the next answers
//   auto client = *MetaClient::with_service_url(meta->url());
//
// The result encoders below are the tests' own: the daemon only decodes
// results, and these write them by the result tables, not through it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tolm_base/base/name.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"
#include "zel_rivo_testing/mock_chain.h"

namespace zel_rivo_testing {

using MetaNameRecord = std::pair<tolm_base::base::name::NameInfo, tolm_base::base::name::NameStatus>;

// How the service treats a request instead of answering it truly.
struct MetaFault {
  enum class Kind { None, Answer, BadHex, NotFoundPage, Drop, Delay };
  Kind kind = Kind::None;
  std::string answer;                 // Answer: this body, as it stands
  std::chrono::milliseconds delay{0};  // Delay: the true answer, this late

  static MetaFault none() { return {}; }
  static MetaFault answer_text(std::string body) { return {Kind::Answer, std::move(body), {}}; }
  static MetaFault bad_hex() { return {Kind::BadHex, {}, {}}; }
  static MetaFault not_found_page() { return {Kind::NotFoundPage, {}, {}}; }
  static MetaFault drop() { return {Kind::Drop, {}, {}}; }
  static MetaFault delay_by(std::chrono::milliseconds d) { return {Kind::Delay, {}, d}; }
};

class MockMetaChain {
 public:
  [[nodiscard]] static tolm_base::HalvoResult<std::unique_ptr<MockMetaChain>> start();
  // Serves /view on a server that already runs (the mock chain program's).
  static std::unique_ptr<MockMetaChain> attach(MockChain& server);
  ~MockMetaChain();
  MockMetaChain(const MockMetaChain&) = delete;
  MockMetaChain& operator=(const MockMetaChain&) = delete;

  // Answers view requests at another path as well ("/a/view" for a service
  // whose URL has the path /a).
  void serve_at(const std::string& path);

  // The service URL: "http://127.0.0.1:<port>".
  std::string url() const;
  MockChain& http();

  void put_object(const tolm_base::ObjectId& id, std::vector<uint8_t> raw);
  // Decodes the object to find its id; InvalidData when it does not decode.
  [[nodiscard]] tolm_base::HalvoResult<tolm_base::ObjectId> put_object(std::vector<uint8_t> raw);
  void remove_object(const tolm_base::ObjectId& id);
  void put_name(const std::string& name, MetaNameRecord record);
  void put_no_record(const std::string& name);

  // Applies to every request from now on, until changed.
  void set_fault(MetaFault fault);
  // Applies to the next request only, before the standing fault.
  void queue_fault(MetaFault fault);

  // The /view requests seen so far.
  size_t view_count() const;

 private:
  struct State;
  MockMetaChain(std::unique_ptr<MockChain> owned, MockChain* server);
  std::unique_ptr<MockChain> owned_;
  MockChain* server_;
  std::shared_ptr<State> state_;
};

// "00" + result: the RawData result (tag 3, then the bytes with a USize length).
std::string meta_raw_data_answer(std::span<const uint8_t> bytes);
// "00" + result: the NameLookup result (tag 1, then a flag byte, the record).
std::string meta_name_answer(const std::optional<MetaNameRecord>& record);
// "01" + the code, two bytes big-endian.
std::string meta_error_answer(uint16_t code);
// A record naming an object, no children, no owner, status 0.
MetaNameRecord meta_object_name(const tolm_base::ObjectId& id);

}  // namespace zel_rivo_testing
