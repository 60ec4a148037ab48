#pragma once
// The protobuf form of the core objects' contents (zone, DEC application, NFT
// list), on the project's own wire layer. These contents keep their own
// failure texts rather than the standard bodies' bridge texts.

#include <string_view>

#include <fmt/core.h>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/protobuf/wire.h"
#include "tolm_base/log/log.h"

namespace tolm_core::codec {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::codec::protobuf::Field;
using tolm_base::codec::protobuf::for_each_field;
using tolm_base::codec::protobuf::Reader;
using tolm_base::codec::protobuf::Writer;
using tolm_base::codec::raw::ConstBytes;
using tolm_base::codec::raw::MutBytes;

// The size of the message that `write` (a callable taking a Writer&) writes.
template <class Write>
size_t message_size(const Write& write) {
  Writer counter;
  write(counter);
  return counter.size();
}

// Writes the message into the front of buf. A buffer shorter than the message
// is refused, logged under target, before anything is written.
template <class Write>
HalvoResult<MutBytes> encode_message(MutBytes buf, const Write& write, std::string_view target) {
  const size_t size = message_size(write);
  if (buf.size() < size) {
    std::string msg = fmt::format("raw_encode failed.err {} except {}", buf.size(), size);
    TOLM_ERROR(target, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  Writer w(buf.first(size));
  write(w);
  return buf.subspan(size);
}

}  // namespace tolm_core::codec
