/*
 * Prints ids and picks the random value a generator starts from. The default constructor delegates
 * with a per-thread engine; the other takes the caller's source of 32-bit words.
 */
#include "tolm_yro/types/increase_id.h"

#include <random>

#include <fmt/format.h>

namespace tolm_yro::types {

std::string IncreaseId::to_string() const { return fmt::format("{}", value_); }
std::string IncreaseId::debug_string() const { return fmt::format("IncreaseId({})", value_); }

namespace {
uint32_t thread_random_word() {
  // One engine a thread, so drawing needs no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}
}  // namespace

uint32_t IncreaseIdGenerator::draw_start(const RandomSource& random) {
  constexpr uint64_t kRange = 2147483646;  // [1, 2^31 - 2]
  for (;;) {
    // The high half of the product, plus one, is the start: word 0 gives 1, word 4294967295 gives
    // 2147483646. Redrawing when the low half is among its top 4 values leaves exactly two words
    // for each start, hence no bias.
    uint64_t product = static_cast<uint64_t>(random()) * kRange;
    if (static_cast<uint32_t>(product) <= 4294967291u) return static_cast<uint32_t>(product >> 32) + 1;
  }
}

IncreaseIdGenerator::IncreaseIdGenerator() : IncreaseIdGenerator(RandomSource(thread_random_word)) {}

IncreaseIdGenerator::IncreaseIdGenerator(const RandomSource& random) : last_(draw_start(random)) {}

}  // namespace tolm_yro::types
