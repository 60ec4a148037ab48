#pragma once
// Debug texts of the storage-guarantee contents, as the miner's log shows
// them: a structure is "Name { field: value, ... }", a variant with a value
// "Name(value)", an optional "Some(value)" or "None", a list "[a, b]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tolm_base/base/error.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_rivo_client::debug {

inline std::string text(const tolm_base::ObjectId& id) { return id.to_string(); }
inline std::string text(const tolm_base::objects::chunk::ChunkId& id) { return id.debug_string(); }
inline std::string text(const tolm_base::HashValue& h) { return h.debug_string(); }
inline std::string text(bool b) { return b ? "true" : "false"; }
inline std::string text(uint64_t v) { return std::to_string(v); }
inline std::string text(uint32_t v) { return std::to_string(v); }
inline std::string text(uint16_t v) { return std::to_string(v); }
inline std::string text(uint8_t v) { return std::to_string(v); }
inline std::string text(const std::string& s) { return tolm_base::base::error::quote_debug(s); }
// A witness or other value that brings its own debug text.
template <class T>
  requires requires(const T& t) { { t.debug_string() } -> std::convertible_to<std::string>; }
std::string text(const T& v) {
  return v.debug_string();
}

template <class T>
std::string text(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += text(list[i]);
  }
  out += "]";
  return out;
}

template <class T>
std::string text(const std::optional<T>& v) {
  return v ? "Some(" + text(*v) + ")" : std::string("None");
}

// "Name { a: x, b: y }" from name/value pairs given in order.
class StructText {
 public:
  explicit StructText(std::string_view name) : out_(name) { out_ += " { "; }
  template <class V>
  StructText& field(std::string_view name, const V& v) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += text(v);
    return *this;
  }
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

inline std::string variant_text(std::string_view name, const std::string& value) {
  return std::string(name) + "(" + value + ")";
}

}  // namespace tolm_rivo_client::debug
