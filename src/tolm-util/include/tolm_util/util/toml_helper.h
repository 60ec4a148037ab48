#pragma once
// Typed reads of one value of an already parsed TOML tree. Every mismatch is
// an InvalidFormat error with a fixed message, also written as a warn record
// under tolm_util::util::toml_helper.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <toml++/toml.h>

#include "tolm_base/base/result.h"

namespace tolm_util::util {

// A value written back in TOML notation: strings in double quotes with
// escapes, tables inline. Used inside messages.
std::string toml_text(const toml::node& node);

// The TOML reader's description of a parse error, without the source text
// it quotes ("saw 'x'", "escape sequence '\\q'"): that may be a piece of a
// password, key or token. Quoted key names stay.
std::string masked_toml_description(std::string_view description);

class TomlHelper {
 public:
  // A decimal string ("42", "+7") or an integer, as an unsigned 32- or
  // 64-bit number.
  template <class T>
  [[nodiscard]] static tolm_base::HalvoResult<T> decode_to_int(const toml::node& node);

  // A string, parsed by `parse` (a callable from std::string_view to
  // HalvoResult<T>). A parser failure is reported with a message of its own.
  template <class T, class Parse>
  [[nodiscard]] static tolm_base::HalvoResult<T> decode_from_str(const toml::node& node,
                                                                 Parse&& parse);

  [[nodiscard]] static tolm_base::HalvoResult<std::string> decode_string_field(
      const toml::node& node);
  [[nodiscard]] static tolm_base::HalvoResult<bool> decode_bool_field(const toml::node& node);

  // Logs `msg` as the warn record and returns it as an InvalidFormat error.
  static tolm_base::HalvoError invalid(std::string msg);

 private:
  static tolm_base::HalvoResult<uint64_t> decode_u64_limit(const toml::node& node, uint64_t max);
};

template <class T>
tolm_base::HalvoResult<T> TomlHelper::decode_to_int(const toml::node& node) {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>,
                "decode_to_int reads unsigned 32- or 64-bit numbers");
  HALVO_TRY(uint64_t v, decode_u64_limit(node, static_cast<uint64_t>(~T{0})));
  return static_cast<T>(v);
}

template <class T, class Parse>
tolm_base::HalvoResult<T> TomlHelper::decode_from_str(const toml::node& node, Parse&& parse) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid("invalid toml field, except string: " + toml_text(node));
  tolm_base::HalvoResult<T> r = parse(std::string_view(s->get()));
  if (r.ok()) return r;
  // The parser's error goes into the text only; it is not kept as origin.
  return invalid("parse json string error: value=" + s->get() + ", " + r.error().to_string());
}

}  // namespace tolm_util::util
