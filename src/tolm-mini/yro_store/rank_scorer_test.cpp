/*
 * Checks the rank that RankScorer gives to a table of sample objects, covering the two type
 * numbers with their own entry, the types chosen by type code and the default of 60. The objects
 * are default-built, since only their type matters to the score.
 */
#include "tolm_mini/yro_store/rank_scorer.h"

#include <gtest/gtest.h>

#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/object_map.h"

namespace tolm_mini::yro_store {
namespace {

using tolm_base::AnyNamedObject;
using tolm_base::StandardObject;

template <class Obj>
AnyNamedObject typeless(uint16_t t) {
  // Typeless objects carry their type number as data, so one class can stand for types 32, 40 and
  // 41.
  Obj o;
  o.desc.obj_type = t;
  return AnyNamedObject{std::move(o)};
}

template <class Obj>
AnyNamedObject standard() {
  return AnyNamedObject{StandardObject{Obj{}}};
}

TEST(RankScorerTest, RankTable) {
  struct Case {
    const char* name;
    AnyNamedObject object;
    uint8_t rank;
  };
  const std::vector<Case> cases = {
      {"zone (type 32)", typeless<tolm_base::TypelessCoreObject>(32), 60},
      {"type 40", typeless<tolm_base::TypelessCoreObject>(40), 10},
      {"core type 41", typeless<tolm_base::TypelessCoreObject>(41), 60},
      {"device", standard<tolm_base::Device>(), 90},
      {"people", standard<tolm_base::People>(), 90},
      {"simple group", standard<tolm_base::SimpleGroup>(), 90},
      {"object map", standard<tolm_base::ObjectMap>(), 50},
      {"file", standard<tolm_base::File>(), 60},
      {"dir", standard<tolm_base::Dir>(), 60},
      {"application 0x8000", typeless<tolm_base::TypelessDECAppObject>(0x8000), 60},
      {"application 0x8fff", typeless<tolm_base::TypelessDECAppObject>(0x8fff), 60},
  };
  // The case name is printed on failure, as all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(RankScorer::rank(c.object), c.rank) << c.name;
}

}  // namespace
}  // namespace tolm_mini::yro_store
