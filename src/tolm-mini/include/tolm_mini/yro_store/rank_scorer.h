#pragma once
// The rank the named-object cache gives an object: how much it is worth
// keeping (10 to 90).

#include <cstdint>

#include "tolm_base/objects/any_named_object.h"

namespace tolm_mini::yro_store {

class RankScorer {
 public:
  static uint8_t rank(const tolm_base::AnyNamedObject& object);
};

}  // namespace tolm_mini::yro_store
