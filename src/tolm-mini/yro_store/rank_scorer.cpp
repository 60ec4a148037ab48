#include "tolm_mini/yro_store/rank_scorer.h"

#include <map>
#include <mutex>

namespace tolm_mini::yro_store {
namespace {

// Type number -> rank, the same for the whole process.
const std::map<uint16_t, uint8_t>& rank_table(std::mutex*& mu) {
  static std::mutex m;
  static const std::map<uint16_t, uint8_t> table = {{32, 60}, {40, 10}};
  mu = &m;
  return table;
}

}  // namespace

uint8_t RankScorer::rank(const tolm_base::AnyNamedObject& object) {
  using tolm_base::ObjectTypeCode;
  std::mutex* mu = nullptr;
  const auto& table = rank_table(mu);
  {
    std::lock_guard lock(*mu);
    if (auto it = table.find(object.obj_type()); it != table.end()) return it->second;
  }
  switch (object.obj_type_code()) {
    case ObjectTypeCode::Device:
    case ObjectTypeCode::People:
    case ObjectTypeCode::SimpleGroup:
      return 90;
    case ObjectTypeCode::ObjectMap:
      return 50;
    default:
      // Core and application types, and Custom objects of any other type
      // number (0, 16), like every other code.
      return 60;
  }
}

}  // namespace tolm_mini::yro_store
