#pragma once
// Objects as the meta chain holds them, for tests of the meta-chain side:
// built with the object codec, encoded, with their computed ids.

#include <cstdint>
#include <vector>

#include "tolm_base/crypto/signature.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_id.h"

namespace zel_rivo_testing {

struct MetaSample {
  tolm_base::ObjectId id;
  std::vector<uint8_t> raw;
  tolm_base::AnyNamedObject object;
};

// A People object, its desc distinct per seed, with the given body update
// time and desc signatures.
MetaSample sample_people(uint8_t seed, uint64_t update_time = 1000,
                         std::vector<tolm_base::crypto::signature::Signature> desc_signs = {});
MetaSample sample_simple_group(uint8_t seed);
MetaSample sample_device(uint8_t seed);
// A super-node list Dir: each device under "list/<n>", its bytes in the body.
MetaSample sample_sn_dir(const std::vector<MetaSample>& devices);
// A signature of no key, told apart by index and time.
tolm_base::crypto::signature::Signature sample_sign(uint8_t index, uint64_t time);

}  // namespace zel_rivo_testing
