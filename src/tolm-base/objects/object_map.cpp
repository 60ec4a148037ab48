#include "tolm_base/objects/object_map.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_map {

namespace {

constexpr size_t kFixedLen = 1 + 8 + 8 + 1;  // class, total, size, depth

template <class R>
R logged(R r, std::string_view field) {
  if (!r.ok()) TOLM_ERROR(kObjectMapTarget, "ObjectMapDescContent::raw_decode/{} error:{}", field, r.error().to_string());
  return r;
}

}  // namespace

ObjectMapContentHashCacheImpl::ObjectMapContentHashCacheImpl(const ObjectMapContentHashCacheImpl& other) {
  std::lock_guard lock(other.mu_);
  dirty_ = other.dirty_;
  object_id_ = other.object_id_;
}

ObjectMapContentHashCacheImpl& ObjectMapContentHashCacheImpl::operator=(const ObjectMapContentHashCacheImpl& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  dirty_ = other.dirty_;
  object_id_ = other.object_id_;
  return *this;
}

std::optional<ObjectId> ObjectMapContentHashCacheImpl::object_id() const {
  std::lock_guard lock(mu_);
  return object_id_;
}

void ObjectMapContentHashCacheImpl::set_object_id(const ObjectId& id) {
  std::lock_guard lock(mu_);
  object_id_ = id;
  dirty_ = false;
}

bool ObjectMapContentHashCacheImpl::dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

void ObjectMapContentHashCacheImpl::mark_dirty() {
  std::lock_guard lock(mu_);
  dirty_ = true;
  object_id_.reset();
}

std::string ObjectMapContentHashCacheImpl::debug_string() const {
  std::lock_guard lock(mu_);
  return fmt::format("ObjectMapContentHashCacheImpl {{ dirty: {}, object_id: {} }}", dirty_,
                     object_id_ ? fmt::format("Some({})", *object_id_) : std::string("None"));
}

HalvoResult<size_t> ObjectMapDescContent::raw_measure(raw::Purpose p) const {
  HALVO_TRY(size_t n, raw::measure(content, p));
  return kFixedLen + raw::usize_width(static_cast<uint64_t>(content_type)) + n;
}

HalvoResult<raw::MutBytes> ObjectMapDescContent::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  HALVO_TRY(auto rest, raw::encode(static_cast<uint8_t>(map_class), buf, p));
  HALVO_TRY(rest, raw::encode(total, rest, p));
  HALVO_TRY(rest, raw::encode(size, rest, p));
  HALVO_TRY(rest, raw::encode(depth, rest, p));
  HALVO_TRY(rest, raw::encode_usize(static_cast<uint64_t>(content_type), rest));
  return raw::encode(content, rest, p);
}

HalvoResult<raw::Decoded<ObjectMapDescContent>> ObjectMapDescContent::raw_decode(raw::ConstBytes buf) {
  ObjectMapDescContent out;
  HALVO_TRY(auto cls, logged(raw::decode<uint8_t>(buf), "class"));
  if (cls.first > static_cast<uint8_t>(ObjectMapClass::GlobalRoot)) {
    std::string msg = fmt::format("unknown objectmap class: {}", cls.first);
    TOLM_ERROR(kObjectMapTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
  }
  out.map_class = static_cast<ObjectMapClass>(cls.first);
  HALVO_TRY(auto rest, logged(raw::decode_into(out.total, cls.second), "total"));
  HALVO_TRY(rest, logged(raw::decode_into(out.size, rest), "size"));
  HALVO_TRY(rest, logged(raw::decode_into(out.depth, rest), "depth"));
  auto type = raw::decode_usize(rest);
  if (type.ok() && type->first > static_cast<uint64_t>(ObjectMapSimpleContentType::DiffSet)) {
    type = HALVO_NOT_SUPPORT();
  }
  HALVO_TRY(auto t, logged(std::move(type), "content_type"));
  out.content_type = static_cast<ObjectMapSimpleContentType>(t.first);
  HALVO_TRY(auto content, logged(raw::decode<ObjectMapContent>(t.second), "content"));
  out.content = std::move(content.first);
  return raw::Decoded<ObjectMapDescContent>{std::move(out), content.second};
}

}  // namespace tolm_base::objects::object_map
