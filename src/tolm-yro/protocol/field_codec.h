#pragma once
// The field codec every package encoding is built from: the package header
// (command byte, then a 16-bit flags word written last), and one writer and
// one reader call per field kind. A package lists its fields once, in wire
// order, as a template over the writer or the reader (see fields() of the
// packages); the two share every call's name and arguments.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_yro/protocol/merge_context.h"
#include "tolm_yro/protocol/packages.h"

namespace tolm_yro::protocol::field {

namespace raw = tolm_base::codec::raw;

// "field <name> no merged", InvalidData.
HalvoError no_merged(std::string_view name);

// What one field's read or write gives: nothing unless it failed. A package
// codes a dozen fields or so, and a result that holds an error object even
// on success made and destroyed one per field, out of line.
class [[nodiscard]] Step {
 public:
  Step() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  Step(HalvoError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  HalvoError&& error() && { return std::move(*error_); }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator HalvoResult<void>() && {
    if (error_) return std::move(*error_);
    return {};
  }

 private:
  std::optional<HalvoError> error_;
};

// The value codecs. A received Device must have a computable id: it is what
// merging compares and what names the sender of a box.
template <class T>
HalvoResult<MutBytes> write_value(const T& v, MutBytes buf) {
  return raw::encode(v, buf);
}
HalvoResult<ConstBytes> read_device(Device& out, ConstBytes buf, DeviceId* id);
inline HalvoResult<ConstBytes> read_value(Device& out, ConstBytes buf) { return read_device(out, buf, nullptr); }
template <class T>
HalvoResult<ConstBytes> read_value(T& out, ConstBytes buf) {
  return raw::decode_into(out, buf);
}

// The id a merged device is compared by; nothing for a device without one.
std::optional<DeviceId> device_id_of(const Device& device);

class PackageWriter {
 public:
  static constexpr bool kWriting = true;

  // Writes the command byte and a placeholder flags word.
  static HalvoResult<PackageWriter> begin(PackageCmdCode code, MutBytes buf, MergeContext& ctx, Role role) {
    if (buf.size() < 3) return raw::not_enough_buffer(buf.empty() ? "u8" : "u16");
    buf[0] = as_u8(code);
    return PackageWriter(buf, ctx, role);
  }

  template <class T>
  Step unflagged(const T& v) {
    HALVO_TRY(rest_, write_value(v, rest_));
    return {};
  }
  template <class T>
  Step plain(const T& v, uint16_t bit, std::string_view /*decode name*/) {
    flags_ |= bit;
    HALVO_TRY(rest_, write_value(v, rest_));
    return {};
  }
  template <class T>
  Step optional(const std::optional<T>& v, uint16_t bit) {
    if (!v) return {};
    flags_ |= bit;
    HALVO_TRY(rest_, write_value(*v, rest_));
    return {};
  }
  // The writer's side of a field the reader takes as keyed: written always.
  template <class T>
  Step plain_keyed(const T& v, uint16_t bit, const MergeKey<T>&) {
    return plain(v, bit, {});
  }
  template <class T>
  Step keyed(const T& own, uint16_t bit, const MergeKey<T>& key) {
    const T* v = &own;
    if (ctx_.fixed_values != nullptr && (ctx_.fixed_values->*key.slot)) v = &*(ctx_.fixed_values->*key.slot);
    std::optional<T>& recorded = ctx_.values.*key.slot;
    if (role_ == Role::First) {
      recorded = *v;
    } else if (recorded && *recorded == *v) {
      return {};
    }
    flags_ |= bit;
    HALVO_TRY(rest_, write_value(*v, rest_));
    return {};
  }
  Step keyed(const Device& own, uint16_t bit, const MergeKey<SharedDevice>& key) {
    const Device* v = &own;
    std::optional<DeviceId> id;
    bool have_id = false;
    if (ctx_.fixed_values != nullptr && (ctx_.fixed_values->*key.slot)) {
      const SharedDevice& fixed = *(ctx_.fixed_values->*key.slot);
      v = fixed.device.get();
      id = fixed.id;
      have_id = true;
    }
    std::optional<SharedDevice>& recorded = ctx_.values.*key.slot;
    if (!have_id) id = device_id_of(*v);
    if (role_ == Role::First) {
      // Encoders only ever compare with a recorded device, so its id is all
      // that is kept; a device without an id can equal nothing.
      if (id) recorded = SharedDevice{nullptr, *id};
      else recorded.reset();
    } else if (recorded && id && recorded->id == *id) {
      return {};
    }
    flags_ |= bit;
    HALVO_TRY(rest_, write_value(*v, rest_));
    return {};
  }
  template <class T, class K>
  Step keyed_opt(const std::optional<T>& v, uint16_t bit, const MergeKey<K>& key) {
    if (!v) return {};
    return keyed(*v, bit, key);
  }
  // A flag with no bytes: the bit is the value.
  Step flag(const bool& on, uint16_t bit) {
    if (on) flags_ |= bit;
    return {};
  }
  void or_flags(uint16_t f) { flags_ |= f; }

  HalvoResult<MutBytes> finish() {
    raw::store_be<uint16_t>(start_ + 1, flags_);
    return rest_;
  }

 private:
  PackageWriter(MutBytes buf, MergeContext& ctx, Role role)
      : start_(buf.data()), rest_(buf.subspan(3)), ctx_(ctx), role_(role) {}

  uint8_t* start_;
  MutBytes rest_;
  uint16_t flags_ = 0;
  MergeContext& ctx_;
  Role role_;
};

class PackageReader {
 public:
  static constexpr bool kWriting = false;

  // Reads the flags word (the dispatch has taken the command byte).
  static HalvoResult<PackageReader> begin(ConstBytes buf, MergeMap& map, Role role) {
    HALVO_TRY(auto f, raw::decode<uint16_t>(buf));
    return PackageReader(f.second, f.first, map, role);
  }

  uint16_t flags() const { return flags_; }
  ConstBytes rest() const { return rest_; }

  template <class T>
  Step unflagged(T& out) {
    HALVO_TRY(rest_, read_value(out, rest_));
    return {};
  }
  template <class T>
  Step plain(T& out, uint16_t bit, std::string_view name) {
    if ((flags_ & bit) == 0) return no_merged(name);
    HALVO_TRY(rest_, read_value(out, rest_));
    return {};
  }
  template <class T>
  Step optional(std::optional<T>& out, uint16_t bit) {
    if ((flags_ & bit) == 0) {
      out.reset();
      return {};
    }
    HALVO_TRY(rest_, read_value(out.emplace(), rest_));
    return {};
  }
  template <class T>
  Step plain_keyed(T& out, uint16_t bit, const MergeKey<T>& key) {
    return keyed(out, bit, key);
  }
  // Later packages record nothing: every box the encoder builds compares
  // its later packages with the first package's values only.
  template <class T>
  Step keyed(T& out, uint16_t bit, const MergeKey<T>& key) {
    std::optional<T>& recorded = map_.*key.slot;
    if ((flags_ & bit) != 0) {
      HALVO_TRY(rest_, read_value(out, rest_));
      if (role_ == Role::First) recorded = out;
      return {};
    }
    if (role_ == Role::First || !recorded) return no_merged(key.name);
    out = *recorded;
    return {};
  }
  Step keyed(Device& out, uint16_t bit, const MergeKey<SharedDevice>& key) {
    std::optional<SharedDevice>& recorded = map_.*key.slot;
    if ((flags_ & bit) != 0) return read_keyed_device(out, recorded);
    if (role_ == Role::First || !recorded || !recorded->device) return no_merged(key.name);
    out = *recorded->device;
    return {};
  }
  template <class T>
  Step keyed_opt(std::optional<T>& out, uint16_t bit, const MergeKey<T>& key) {
    std::optional<T>& recorded = map_.*key.slot;
    if ((flags_ & bit) != 0) {
      HALVO_TRY(rest_, read_value(out.emplace(), rest_));
      if (role_ == Role::First) recorded = *out;
      return {};
    }
    if (role_ == Role::Merged && recorded) out = *recorded;
    else out.reset();
    return {};
  }
  Step keyed_opt(std::optional<Device>& out, uint16_t bit, const MergeKey<SharedDevice>& key) {
    std::optional<SharedDevice>& recorded = map_.*key.slot;
    if ((flags_ & bit) != 0) return read_keyed_device(out.emplace(), recorded);
    if (role_ == Role::Merged && recorded && recorded->device) out = *recorded->device;
    else out.reset();
    return {};
  }
  Step flag(bool& out, uint16_t bit) {
    out = (flags_ & bit) != 0;
    return {};
  }

 private:
  PackageReader(ConstBytes rest, uint16_t flags, MergeMap& map, Role role)
      : rest_(rest), flags_(flags), map_(map), role_(role) {}

  Step read_keyed_device(Device& out, std::optional<SharedDevice>& recorded) {
    DeviceId id;
    HALVO_TRY(rest_, read_device(out, rest_, &id));
    if (role_ == Role::First) recorded = SharedDevice{std::make_shared<const Device>(out), id};
    return {};
  }

  ConstBytes rest_;
  uint16_t flags_;
  MergeMap& map_;
  Role role_;
};

template <class P>
HalvoResult<MutBytes> encode_fields(const P& p, MutBytes buf, MergeContext& ctx, Role role) {
  HALVO_TRY(PackageWriter w, PackageWriter::begin(P::kCmdCode, buf, ctx, role));
  HALVO_CHECK(P::fields(p, w));
  return w.finish();
}

template <class P>
HalvoResult<Decoded<P>> decode_fields(ConstBytes buf, MergeMap& map, Role role) {
  HALVO_TRY(PackageReader r, PackageReader::begin(buf, map, role));
  P p;
  HALVO_CHECK(P::fields(p, r));
  return Decoded<P>{std::move(p), r.rest()};
}

// Reads the fields into a default-made package where it lies; on failure
// `p` is partly read and the caller drops it.
template <class P>
HalvoResult<ConstBytes> decode_fields_into(P& p, ConstBytes buf, MergeMap& map, Role role) {
  HALVO_TRY(PackageReader r, PackageReader::begin(buf, map, role));
  HALVO_CHECK(P::fields(p, r));
  return r.rest();
}

}  // namespace tolm_yro::protocol::field

// The two codec members of a package, over its fields().
#define TOLM_YRO_PACKAGE_CODEC(P)                                                                       \
  HalvoResult<MutBytes> P::raw_encode_with_context(MutBytes buf, MergeContext& ctx, Role role) const { \
    return field::encode_fields(*this, buf, ctx, role);                                                \
  }                                                                                                     \
  HalvoResult<Decoded<P>> P::raw_decode_with_context(ConstBytes buf, MergeMap& map, Role role) {       \
    return field::decode_fields<P>(buf, map, role);                                                    \
  }                                                                                                     \
  HalvoResult<ConstBytes> P::raw_decode_into(P& out, ConstBytes buf, MergeMap& map, Role role) {        \
    return field::decode_fields_into<P>(out, buf, map, role);                                          \
  }
