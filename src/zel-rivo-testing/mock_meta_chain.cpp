/*
 * Imitates a meta-chain service on top of a MockChain: requests posted to /view carry a hex body,
 * which is decoded, looked up among stored objects and names, and answered in hex. Each request
 * first passes through the scripted faults, which may replace the true answer, break it or delay
 * it. The tables, faults and counter live in one State behind a mutex, shared between the test's
 * calls and the HTTP handlers. The server is either owned or borrowed from the caller.
 */
#include "zel_rivo_testing/mock_meta_chain.h"

#include <deque>
#include <map>
#include <mutex>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/any_named_object.h"

namespace zel_rivo_testing {
namespace {

namespace raw = tolm_base::codec::raw;
using tolm_base::ObjectId;
using tolm_base::base::text::hex_decode;
using tolm_base::base::text::hex_encode;

std::string usize_hex(uint64_t v) {
  std::vector<uint8_t> b(raw::usize_width(v));
  (void)raw::encode_usize(v, b);
  return hex_encode(b);
}

constexpr uint16_t kNotFound = 1;
constexpr uint16_t kUnsupported = 2;

}  // namespace

// Success answers start with 00 and error answers with 01; the next byte here, 03, marks raw data,
// followed by its length and the bytes.
std::string meta_raw_data_answer(std::span<const uint8_t> bytes) {
  return "00" "03" + usize_hex(bytes.size()) + hex_encode(bytes);
}

// A name that is known but has no record still gets a success answer, "000100"; an unknown name
// gets an error instead.
std::string meta_name_answer(const std::optional<MetaNameRecord>& record) {
  if (!record) return "00" "01" "00";
  auto info = raw::to_vec(record->first);
  auto status = raw::to_vec(record->second);
  return "00" "01" "01" + hex_encode(*info) + hex_encode(*status);
}

// The code goes high byte first: kNotFound gives "010001".
std::string meta_error_answer(uint16_t code) {
  const uint8_t b[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  return "01" + hex_encode(b);
}

MetaNameRecord meta_object_name(const ObjectId& id) {
  MetaNameRecord r;
  r.first.entry.link = id;
  return r;
}

struct MockMetaChain::State {
  mutable std::mutex mu;
  std::map<ObjectId, std::vector<uint8_t>> objects;
  std::map<std::string, std::optional<MetaNameRecord>> names;
  MetaFault standing;
  std::deque<MetaFault> queued;
  size_t views = 0;

  // The true answer to a request body.
  std::string answer(const std::string& body) {
    // A body is a block selector, one method byte and the method's arguments. The selector is
    // checked for length but not otherwise used, so every block sees the same data.
    auto bytes = hex_decode(body);
    if (!bytes || bytes->size() < 2) return meta_error_answer(kUnsupported);
    std::span<const uint8_t> b(*bytes);
    // The block selector: current, a number (i64) or an id.
    size_t skip = b[0] == 0 ? 1 : b[0] == 1 ? 9 : b[0] == 2 ? 33 : b.size();
    // An unknown selector set skip to the full size, so it is turned away here along with bodies
    // that end before the method byte.
    if (b.size() <= skip) return meta_error_answer(kUnsupported);
    b = b.subspan(skip);
    uint8_t method = b[0];
    b = b.subspan(1);
    std::lock_guard lock(mu);
    if (method == 3 && b.size() == 32) {
      ObjectId id;
      std::copy(b.begin(), b.end(), id.as_mut_slice().begin());
      auto it = objects.find(id);
      if (it == objects.end()) return meta_error_answer(kNotFound);
      return meta_raw_data_answer(it->second);
    }
    // The name follows a two-byte length, high byte first, which must match exactly: 00 03 and
    // three characters make 5 bytes.
    if (method == 1 && b.size() >= 2 && b.size() == 2u + ((b[0] << 8) | b[1])) {
      std::string name(b.begin() + 2, b.end());
      auto it = names.find(name);
      if (it == names.end()) return meta_error_answer(kNotFound);
      return meta_name_answer(it->second);
    }
    return meta_error_answer(kUnsupported);
  }

  // Takes one fault per request, a queued one before the standing one. A queued None therefore
  // lets a single true answer through while a standing fault is set.
  MockReply reply(const MockRequest& req) {
    MetaFault fault;
    {
      // Released before answer() is called, which locks the same mutex; holding it across that
      // call would deadlock.
      std::lock_guard lock(mu);
      ++views;
      if (!queued.empty()) {
        fault = std::move(queued.front());
        queued.pop_front();
      } else {
        fault = standing;
      }
    }
    switch (fault.kind) {
      case MetaFault::Kind::None: break;
      case MetaFault::Kind::Answer: return MockReply::text("text/plain; charset=utf-8", fault.answer);
      // Begins like a success, but z is no hex digit, so decoding fails.
      case MetaFault::Kind::BadHex: return MockReply::text("text/plain", "00zz");
      case MetaFault::Kind::NotFoundPage:
        return MockReply::text("text/html", "<html><body><h1>404 Not Found</h1></body></html>", 404);
      case MetaFault::Kind::Drop: return MockReply::drop();
      case MetaFault::Kind::Delay: {
        // The answer is worked out now and only its sending waits, so objects stored during the
        // delay do not appear in it.
        MockReply r = MockReply::text("text/plain", answer(req.body));
        r.delay = fault.delay;
        return r;
      }
    }
    return MockReply::text("text/plain", answer(req.body));
  }
};

MockMetaChain::MockMetaChain(std::unique_ptr<MockChain> owned, MockChain* server)
    : owned_(std::move(owned)), server_(server), state_(std::make_shared<State>()) {
  // The handler holds the state and not this object, so a request still running when this object
  // goes away has valid data.
  std::shared_ptr<State> state = state_;
  server_->set_handler("/view", [state](const MockRequest& req) { return state->reply(req); });
}

MockMetaChain::~MockMetaChain() {
  // The server may outlive us (attach): leave it answering nothing of ours.
  if (!owned_) server_->set_handler("/view", [](const MockRequest&) { return MockReply::drop(); });
}

tolm_base::HalvoResult<std::unique_ptr<MockMetaChain>> MockMetaChain::start() {
  HALVO_TRY(auto server, MockChain::start());
  // Taken before the move, which would leave the unique_ptr empty.
  MockChain* raw_server = server.get();
  return std::unique_ptr<MockMetaChain>(new MockMetaChain(std::move(server), raw_server));
}

std::unique_ptr<MockMetaChain> MockMetaChain::attach(MockChain& server) {
  return std::unique_ptr<MockMetaChain>(new MockMetaChain(nullptr, &server));
}

// Adds another path over the same state, so its requests also count as views and use up queued
// faults.
void MockMetaChain::serve_at(const std::string& path) {
  std::shared_ptr<State> state = state_;
  server_->set_handler(path, [state](const MockRequest& req) { return state->reply(req); });
}

std::string MockMetaChain::url() const { return server_->url(); }
MockChain& MockMetaChain::http() { return *server_; }

// Stores the bytes under the id as given, without checking that they match, and replaces what was
// there.
void MockMetaChain::put_object(const ObjectId& id, std::vector<uint8_t> bytes) {
  std::lock_guard lock(state_->mu);
  state_->objects[id] = std::move(bytes);
}

// Decodes the bytes only to compute their id; bytes that do not decode are refused and nothing is
// stored. What is served later is the input itself, not a new encoding.
tolm_base::HalvoResult<ObjectId> MockMetaChain::put_object(std::vector<uint8_t> bytes) {
  auto decoded = tolm_base::AnyNamedObject::raw_decode(bytes);
  if (!decoded.ok()) return decoded.error();
  HALVO_TRY(ObjectId id, decoded->first.calculate_id());
  put_object(id, std::move(bytes));
  return id;
}

void MockMetaChain::remove_object(const ObjectId& id) {
  std::lock_guard lock(state_->mu);
  state_->objects.erase(id);
}

void MockMetaChain::put_name(const std::string& name, MetaNameRecord record) {
  std::lock_guard lock(state_->mu);
  state_->names[name] = std::move(record);
}

// Differs from a name never put: this one is answered as present without a record, the other with
// kNotFound.
void MockMetaChain::put_no_record(const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->names[name] = std::nullopt;
}

// Holds for each request without a queued fault until it is replaced; a default MetaFault takes
// the place of the old one.
void MockMetaChain::set_fault(MetaFault fault) {
  std::lock_guard lock(state_->mu);
  state_->standing = std::move(fault);
}

void MockMetaChain::queue_fault(MetaFault fault) {
  std::lock_guard lock(state_->mu);
  state_->queued.push_back(std::move(fault));
}

// Counts requests that met a fault as well as those answered truly.
size_t MockMetaChain::view_count() const {
  std::lock_guard lock(state_->mu);
  return state_->views;
}

}  // namespace zel_rivo_testing
