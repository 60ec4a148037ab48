#pragma once
// NamedObjectId<T>: an ObjectId typed by a desc content type T (T declares
// `static constexpr uint16_t obj_type()`). Made from an untyped id, a text or
// raw bytes only when the id's type code matches T's; try_from_vec alone
// checks just the length, for ids carried as bytes in messages.

#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::named_object_id {

using object_id::ObjectId;
using object_id::ObjectTypeCode;

inline constexpr std::string_view kNamedObjectIdTarget = "tolm_base::objects::named_object_id";

// The checks behind every NamedObjectId, shared by all T.
[[nodiscard]] HalvoResult<void> check_type(const ObjectId& id, uint16_t obj_type);
[[nodiscard]] HalvoResult<ObjectId> id_from_vec(std::vector<uint8_t>&& bytes);
[[nodiscard]] HalvoResult<ObjectId> id_from_str(std::string_view text, uint16_t obj_type);
[[nodiscard]] HalvoResult<codec::raw::Decoded<ObjectId>> id_raw_decode(codec::raw::ConstBytes buf,
                                                                       uint16_t obj_type);
ObjectId default_id(uint16_t obj_type);

template <class T>
class NamedObjectId {
 public:
  static constexpr uint16_t kObjType = T::obj_type();

  // The zero id with byte 0 of T's kind.
  NamedObjectId() : id_(default_id(kObjType)) {}

  [[nodiscard]] static HalvoResult<NamedObjectId> try_from(const ObjectId& id) {
    HALVO_CHECK(check_type(id, kObjType));
    return NamedObjectId(id);
  }
  // Any 32 bytes, without the type check; the vector is consumed.
  [[nodiscard]] static HalvoResult<NamedObjectId> try_from_vec(std::vector<uint8_t>&& bytes) {
    HALVO_TRY(ObjectId id, id_from_vec(std::move(bytes)));
    return NamedObjectId(id);
  }
  [[nodiscard]] static HalvoResult<NamedObjectId> from_str(std::string_view text) {
    HALVO_TRY(ObjectId id, id_from_str(text, kObjType));
    return NamedObjectId(id);
  }

  const ObjectId& object_id() const { return id_; }
  // NOLINTNEXTLINE(google-explicit-constructor): a typed id is an id.
  operator const ObjectId&() const { return id_; }
  std::string to_string() const { return id_.to_string(); }

  static constexpr std::optional<size_t> raw_bytes() { return ObjectId::kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose p) const { return id_.raw_measure(p); }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const {
    return id_.raw_encode(buf, p);
  }
  static HalvoResult<codec::raw::Decoded<NamedObjectId>> raw_decode(codec::raw::ConstBytes buf) {
    HALVO_TRY(auto d, id_raw_decode(buf, kObjType));
    return codec::raw::Decoded<NamedObjectId>{NamedObjectId(d.first), d.second};
  }

  friend bool operator==(const NamedObjectId&, const NamedObjectId&) = default;
  friend auto operator<=>(const NamedObjectId&, const NamedObjectId&) = default;

 private:
  explicit NamedObjectId(const ObjectId& id) : id_(id) {}
  ObjectId id_;
};

}  // namespace tolm_base::objects::named_object_id

namespace tolm_base {
using objects::named_object_id::NamedObjectId;
}  // namespace tolm_base

template <class T>
struct fmt::formatter<tolm_base::objects::named_object_id::NamedObjectId<T>>
    : fmt::formatter<tolm_base::objects::object_id::ObjectId> {
  template <class Ctx>
  auto format(const tolm_base::objects::named_object_id::NamedObjectId<T>& id, Ctx& ctx) const {
    return fmt::formatter<tolm_base::objects::object_id::ObjectId>::format(id.object_id(), ctx);
  }
};

template <class T>
struct std::hash<tolm_base::objects::named_object_id::NamedObjectId<T>> {
  size_t operator()(const tolm_base::objects::named_object_id::NamedObjectId<T>& id) const noexcept {
    return std::hash<tolm_base::objects::object_id::ObjectId>()(id.object_id());
  }
};
