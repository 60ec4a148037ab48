#pragma once
// Values carried in protobuf bytes fields by their raw codec form: ids as
// their 32 bytes, endpoints as 7 or 19 bytes. Reading decodes from the start
// of the field and ignores bytes after the value, as peers have always done.

#include <utility>
#include <vector>

#include "tolm_base/codec/protobuf/standard_objects.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::codec::protobuf {

template <class T>
HalvoResult<std::vector<uint8_t>> raw_field(const T& v) {
  return raw::to_vec(v);
}

template <class T>
HalvoResult<T> from_raw_field(ConstBytes bytes) {
  HALVO_TRY(auto d, raw::decode<T>(bytes));
  return std::move(d.first);
}

template <class T>
HalvoResult<ByteList> raw_list(const std::vector<T>& list) {
  ByteList out;
  out.reserve(list.size());
  for (const auto& v : list) {
    HALVO_TRY(auto b, raw_field(v));
    out.push_back(std::move(b));
  }
  return out;
}

template <class T>
HalvoResult<std::vector<T>> from_raw_list(const ByteList& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& b : list) {
    HALVO_TRY(T v, from_raw_field<T>(b));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tolm_base::codec::protobuf
