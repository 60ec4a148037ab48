#pragma once
// For the request front's tests: a device object whose encoded bytes carry
// its own id, ids of a fixed byte, and a router handler that answers as
// scripted.

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_lib/router_handlers.h"
#include "tolm_test/run_coro.h"

namespace tolm_mini::stack::test {

using tolm_test::run_coro;

inline tolm_base::ObjectId id_of(uint8_t b) {
  tolm_base::ObjectId::Bytes bytes;
  bytes.fill(b);
  return tolm_base::ObjectId(bytes);
}

struct PostedObject {
  tolm_base::ObjectId id;
  std::vector<uint8_t> raw;
};

// An unsigned device object of a fresh key, made once per seed.
inline PostedObject device_object(uint8_t seed) {
  std::array<uint8_t, 16> u{};
  u.fill(seed);
  auto d = tolm_base::NamedObjectBuilder<tolm_base::DeviceType>::create(
               tolm_base::DeviceDescContent{tolm_base::objects::unique_id::UniqueId(u)}, tolm_base::DeviceBodyContent{})
               .update_time(7)
               .build();
  d.desc.public_key = *tolm_base::crypto::PrivateKey::generate_secp256k1()->public_key();
  auto raw = tolm_base::codec::raw::to_vec(d);
  EXPECT_TRUE(raw.ok());
  return PostedObject{*d.desc.calculate_id(), raw.ok() ? *raw : std::vector<uint8_t>{}};
}

// The id of device_object(seed): one its type reads as a device's.
inline tolm_base::DeviceId device_id_of(uint8_t seed) {
  return *tolm_base::DeviceId::try_from_vec(device_object(seed).id.to_vec());
}

// Answers every call as scripted and keeps the requests it saw.
class Scripted final : public tolm_lib::RouterHandler {
 public:
  explicit Scripted(tolm_base::HalvoResult<tolm_lib::RouterHandlerPostObjectResult> answer)
      : answer_(std::move(answer)) {}
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(
      const tolm_lib::RouterHandlerPostObjectRequest& r) override {
    seen.push_back(r.request);
    co_return answer_;
  }
  std::vector<tolm_lib::NONPostObjectInputRequest> seen;

 private:
  tolm_base::HalvoResult<tolm_lib::RouterHandlerPostObjectResult> answer_;
};

// A handler's answer: `o` as the response.
inline tolm_lib::RouterHandlerPostObjectResult answered(const PostedObject& o) {
  tolm_lib::NONPostObjectInputResponse resp;
  resp.object = tolm_lib::NONObjectInfo(o.id, o.raw);
  return {tolm_lib::RouterHandlerAction::Response,
          tolm_base::HalvoResult<tolm_lib::NONPostObjectInputResponse>(std::move(resp))};
}

}  // namespace tolm_mini::stack::test
