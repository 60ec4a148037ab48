#pragma once
// For the builder tests: remote descriptions with chosen endpoints (their
// bodies signed again, as builders only dial signed endpoints).

#include <gtest/gtest.h>

#include <vector>

#include "tolm_yro_testing/test_stack.h"

namespace tolm_yro::tunnel::builder::test {

using protocol::test::Identity;
using stack::test::ep;
using stack::test::kTestStart;
using tolm_base::Endpoint;
using tolm_base::base::endpoint::EndpointArea;

inline Endpoint in_area(Endpoint e, EndpointArea area) {
  e.set_area(area);
  return e;
}
inline Endpoint wan(const std::string& protocol, const std::string& addr) {
  return in_area(ep(protocol, addr), EndpointArea::Wan);
}

// The identity's device with exactly `endpoints`, its body at `update_time`
// and signed by the identity's key.
inline Device device_with(const Identity& id, std::vector<Endpoint> endpoints, uint64_t update_time = kTestStart) {
  auto d = id.device.clone();
  EXPECT_TRUE(d.body.has_value());
  if (!d.body) return d;
  d.body->content.endpoints = std::move(endpoints);
  d.body->update_time = update_time;
  auto hash = d.body->raw_hash_value();
  EXPECT_TRUE(hash.ok());
  auto sign = id.key.sign(hash->as_slice(), tolm_base::crypto::SignatureSource());
  EXPECT_TRUE(sign.ok());
  d.signs.set_body_sign(*sign);
  return d;
}

}  // namespace tolm_yro::tunnel::builder::test
