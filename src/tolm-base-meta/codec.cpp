/*
 * Reads a GenericArray from the front of a buffer and returns the rest.
 */
#include "tolm_base_meta/codec.h"

#include <cstring>

namespace tolm_base_meta {

HalvoResult<Decoded<GenericArray>> GenericArray::raw_decode(ConstBytes buf) {
  GenericArray out;
  // Checked first, since both memcpy and subspan need 32 bytes there.
  if (buf.size() < out.bytes.size()) return raw::not_enough_buffer("GenericArray");
  std::memcpy(out.bytes.data(), buf.data(), out.bytes.size());
  return Decoded<GenericArray>{out, buf.subspan(out.bytes.size())};
}

}  // namespace tolm_base_meta
