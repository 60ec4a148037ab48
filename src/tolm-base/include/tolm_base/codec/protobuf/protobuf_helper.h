#pragma once
// The raw codec of a content stored as a protobuf message. A content type C
// joins by specialising ProtobufTransform<C> with
//   using Message = M;
//   static HalvoResult<M> transform(const C&);
//   static HalvoResult<C> transform(M&&);
// where M has `void write(Writer&) const` and `static HalvoResult<M> parse(ConstBytes)`.
// The encoded form is the message alone: the enclosing desc or body gives its
// length. Every failure is logged and comes back with one of four fixed
// prefixes, so a peer's report names the stage that failed.

#include <string_view>

#include <fmt/core.h>

#include "tolm_base/codec/protobuf/wire.h"

namespace tolm_base::codec::protobuf {

inline constexpr std::string_view kHelperTarget = "tolm_base::codec::protobuf::protobuf_helper";

template <class C>
struct ProtobufTransform;

enum class BridgeFailure : uint8_t { ToMessage, Write, Parse, FromMessage };

// The prefixed, logged error of a failed stage; the inner error is dropped.
HalvoError bridge_error(BridgeFailure stage, const HalvoError& inner);

// Integer fields of other message conversions pass through unchanged.
constexpr uint32_t transform_u32(uint32_t v) { return v; }

template <class C>
struct ProtobufCodecHelper {
  using Transform = ProtobufTransform<C>;
  using Message = typename Transform::Message;

  static HalvoResult<size_t> raw_measure(const C& value) {
    auto m = Transform::transform(value);
    if (!m.ok()) return bridge_error(BridgeFailure::ToMessage, m.error());
    Writer counter;
    m->write(counter);
    return counter.size();
  }

  static HalvoResult<MutBytes> raw_encode(const C& value, MutBytes buf) {
    auto m = Transform::transform(value);
    if (!m.ok()) return bridge_error(BridgeFailure::ToMessage, m.error());
    Writer counter;
    m->write(counter);
    const size_t size = counter.size();
    if (buf.size() < size) {
      return bridge_error(BridgeFailure::Write,
                          HalvoError(HalvoErrorCode::OutOfLimit,
                                     fmt::format("buffer of {} bytes for a message of {}", buf.size(), size)));
    }
    Writer w(buf.first(size));
    m->write(w);
    return buf.subspan(size);
  }

  static HalvoResult<raw::Decoded<C>> raw_decode(ConstBytes buf) {
    auto m = Message::parse(buf);
    if (!m.ok()) return bridge_error(BridgeFailure::Parse, m.error());
    auto c = Transform::transform(std::move(*m));
    if (!c.ok()) return bridge_error(BridgeFailure::FromMessage, c.error());
    return raw::Decoded<C>{std::move(*c), buf.subspan(buf.size())};
  }
};

}  // namespace tolm_base::codec::protobuf

// Defines a content's raw_measure / raw_encode / raw_decode members as the
// bridge's; use it in the .cpp that specialises ProtobufTransform for T.
#define HALVO_PROTOBUF_CONTENT_CODEC(T)                                                                   \
  ::tolm_base::HalvoResult<size_t> T::raw_measure(::tolm_base::codec::raw::Purpose) const {               \
    return ::tolm_base::codec::protobuf::ProtobufCodecHelper<T>::raw_measure(*this);                      \
  }                                                                                                       \
  ::tolm_base::HalvoResult<::tolm_base::codec::raw::MutBytes> T::raw_encode(                              \
      ::tolm_base::codec::raw::MutBytes buf, ::tolm_base::codec::raw::Purpose) const {                    \
    return ::tolm_base::codec::protobuf::ProtobufCodecHelper<T>::raw_encode(*this, buf);                  \
  }                                                                                                       \
  ::tolm_base::HalvoResult<::tolm_base::codec::raw::Decoded<T>> T::raw_decode(                            \
      ::tolm_base::codec::raw::ConstBytes buf) {                                                          \
    return ::tolm_base::codec::protobuf::ProtobufCodecHelper<T>::raw_decode(buf);                         \
  }
