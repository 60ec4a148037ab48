/*
 * Writes a U128 in decimal by taking digits lowest first and reversing them; zero is handled apart
 * because the loop would produce no digits.
 */
#include "tolm_base/base/debug_text.h"

#include <algorithm>

namespace tolm_base::base::debug::detail {

std::string u128_decimal(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tolm_base::base::debug::detail
