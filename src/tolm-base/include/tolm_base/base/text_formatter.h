#pragma once
// A fmt formatter for values whose display form is a text (ids, hashes,
// endpoints): fill, alignment, width and precision apply to that text as to
// any string. It needs only fmt's core header, which keeps these widely
// included headers cheap to compile.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include <fmt/core.h>

namespace tolm_base::base::text {

class TextFormatter {
 public:
  // [[fill]align][width][.precision]
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    auto end = ctx.end();
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    if (it != end && it + 1 != end && is_align(*(it + 1)) && *it != '}') {
      fill_ = *it;
      align_ = *(it + 1);
      it += 2;
    } else if (it != end && is_align(*it)) {
      align_ = *it;
      ++it;
    }
    while (it != end && *it >= '0' && *it <= '9') width_ = width_ * 10 + static_cast<size_t>(*it++ - '0');
    if (it != end && *it == '.') {
      ++it;
      size_t p = 0;
      while (it != end && *it >= '0' && *it <= '9') p = p * 10 + static_cast<size_t>(*it++ - '0');
      precision_ = p;
    }
    if (it != end && *it != '}') ctx.on_error("invalid format specifier for a text value");
    return it;
  }

  template <class Ctx>
  auto write(std::string_view text, Ctx& ctx) const {
    if (precision_ && *precision_ < text.size()) text = text.substr(0, *precision_);
    size_t pad = width_ > text.size() ? width_ - text.size() : 0;
    size_t left = align_ == '>' ? pad : align_ == '^' ? pad / 2 : 0;
    auto out = ctx.out();
    out = std::fill_n(out, left, fill_);
    out = std::copy(text.begin(), text.end(), out);
    return std::fill_n(out, pad - left, fill_);
  }

 private:
  char fill_ = ' ';
  char align_ = '<';
  size_t width_ = 0;
  std::optional<size_t> precision_;
};

}  // namespace tolm_base::base::text
