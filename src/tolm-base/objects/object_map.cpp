/*
 * Gives the description of an object map its byte form, keeps a lock-guarded cache for its object
 * id, and prints the types for debugging. Measuring, encoding and decoding go through the same
 * fields in the same order, from the class to the content, so a field added to one has to be added
 * to the other two. The content comes last and handles its own bytes. The cache takes no part in
 * the bytes; it sits beside them and is printed with them. The debug overloads nest by handing
 * their members on to write_debug.
 */
#include "tolm_base/objects/object_map.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/objects/object_debug.h"

namespace tolm_base::objects::object_map {

namespace {

// These 18 bytes do not depend on any value. The content type is left out because it is written as
// a usize of varying width; types 0 to 3 take one byte, so the content follows after 19 bytes.
constexpr size_t kFixedLen = 1 + 8 + 8 + 1;  // class, total, size, depth

// Logs a failed step under the name of its field and hands the result back unchanged, so the call
// can sit inside HALVO_TRY, which then returns the error. A successful result passes without a log
// line.
template <class R>
R logged(R r, std::string_view field) {
  if (!r.ok()) TOLM_ERROR(kObjectMapTarget, "ObjectMapDescContent::raw_decode/{} error:{}", field, r.error().to_string());
  return r;
}

}  // namespace

// Locks the source alone, since no other thread can reach an object still under construction. The
// mutex is not copied, so the two caches change separately afterwards.
ObjectMapContentHashCacheImpl::ObjectMapContentHashCacheImpl(const ObjectMapContentHashCacheImpl& other) {
  std::lock_guard lock(other.mu_);
  dirty_ = other.dirty_;
  object_id_ = other.object_id_;
}

ObjectMapContentHashCacheImpl& ObjectMapContentHashCacheImpl::operator=(const ObjectMapContentHashCacheImpl& other) {
  // Without this test, self-assignment would hand scoped_lock the same mutex twice.
  if (this == &other) return *this;
  // scoped_lock takes both mutexes with deadlock avoidance, so a = b in one thread and b = a in
  // another cannot block each other for good.
  std::scoped_lock lock(mu_, other.mu_);
  dirty_ = other.dirty_;
  object_id_ = other.object_id_;
  return *this;
}

// Returns a copy, which stays valid after the lock is released. A separate dirty() call takes the
// lock anew, so the two answers can come from different moments.
std::optional<ObjectId> ObjectMapContentHashCacheImpl::object_id() const {
  std::lock_guard lock(mu_);
  return object_id_;
}

// Stores the id and clears the flag under one lock, so no reader sees the new id still marked
// dirty.
void ObjectMapContentHashCacheImpl::set_object_id(const ObjectId& id) {
  std::lock_guard lock(mu_);
  object_id_ = id;
  dirty_ = false;
}

bool ObjectMapContentHashCacheImpl::dirty() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

// Drops the id while setting the flag; a caller that reads object_id() without asking dirty() then
// gets nullopt and not an outdated id.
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

// An empty simple map measures 18 fixed bytes, 1 for the content type and 4 for the content, 23 in
// all.
HalvoResult<size_t> ObjectMapDescContent::raw_measure(raw::Purpose p) const {
  HALVO_TRY(size_t n, raw::measure(content, p));
  return kFixedLen + raw::usize_width(static_cast<uint64_t>(content_type)) + n;
}

// Returns the part of buf behind the last byte written. The first field that does not fit ends the
// call, with the earlier fields already in buf.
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
  // GlobalRoot, 3, is the highest class. A larger byte such as 4 ends here, before the cast below
  // could make a value outside the enum.
  if (cls.first > static_cast<uint8_t>(ObjectMapClass::GlobalRoot)) {
    std::string msg = fmt::format("unknown objectmap class: {}", cls.first);
    TOLM_ERROR(kObjectMapTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::InvalidData, std::move(msg));
  }
  out.map_class = static_cast<ObjectMapClass>(cls.first);
  HALVO_TRY(auto rest, logged(raw::decode_into(out.total, cls.second), "total"));
  HALVO_TRY(rest, logged(raw::decode_into(out.size, rest), "size"));
  HALVO_TRY(rest, logged(raw::decode_into(out.depth, rest), "depth"));
  // Kept as a result and not unwrapped at once, so that an out-of-range type can be replaced by an
  // error and take the same logged() path as a short buffer. Type 4 thus gives NotSupport under
  // content_type.
  auto type = raw::decode_usize(rest);
  if (type.ok() && type->first > static_cast<uint64_t>(ObjectMapSimpleContentType::DiffSet)) {
    type = HALVO_NOT_SUPPORT();
  }
  HALVO_TRY(auto t, logged(std::move(type), "content_type"));
  out.content_type = static_cast<ObjectMapSimpleContentType>(t.first);
  // The content picks its alternative from its own tags, which are not compared with the content
  // type read above.
  HALVO_TRY(auto content, logged(raw::decode<ObjectMapContent>(t.second), "content"));
  out.content = std::move(content.first);
  return raw::Decoded<ObjectMapDescContent>{std::move(out), content.second};
}

namespace {

template <class V>
void debug_values(DebugWriter& w, const std::map<std::string, V>& values) {
  auto m = w.open_map();
  for (const auto& e : values) {
    m.item(base::error::quote_debug(e.first), [&](DebugWriter& o) { write_debug(o, e.second); });
  }
  m.close();
}

template <class T>
void debug_values(DebugWriter& w, const std::set<T>& values) {
  auto l = w.open_list();
  for (const auto& v : values) l.item({}, [&](DebugWriter& o) { write_debug(o, v); });
  l.close();
}

template <class C>
void debug_container(DebugWriter& w, std::string_view name, const C& c) {
  w.open_struct(name)
      .item("values", [&](DebugWriter& o) { debug_values(o, c.values); })
      .item("dirty", [&](DebugWriter& o) { write_debug(o, c.dirty); })
      .close();
}

}  // namespace

void debug_fmt(DebugWriter& w, ObjectMapClass c) {
  static constexpr std::string_view kNames[] = {"Root", "Sub", "DecRoot", "GlobalRoot"};
  // Masking with 3 keeps the index inside the four names even for a value outside the enum: 5
  // would print Sub.
  w.write(kNames[static_cast<size_t>(c) & 3]);
}

void debug_fmt(DebugWriter& w, ObjectMapSimpleContentType t) {
  static constexpr std::string_view kNames[] = {"Map", "DiffMap", "Set", "DiffSet"};
  w.write(kNames[static_cast<size_t>(t) & 3]);
}

void debug_fmt(DebugWriter& w, const ObjectMapDiffMapItem& i) {
  w.open_struct("ObjectMapDiffMapItem")
      .item("prev", [&](DebugWriter& o) { write_debug(o, i.prev); })
      .item("altered", [&](DebugWriter& o) { write_debug(o, i.altered); })
      .item("diff", [&](DebugWriter& o) { write_debug(o, i.diff); })
      .close();
}

void debug_fmt(DebugWriter& w, const ObjectMapDiffSetItem& i) {
  w.open_struct("ObjectMapDiffSetItem")
      .item("prev", [&](DebugWriter& o) { write_debug(o, i.prev); })
      .item("altered", [&](DebugWriter& o) { write_debug(o, i.altered); })
      .close();
}

void debug_fmt(DebugWriter& w, const MapContentT<std::string, ObjectId>& c) { debug_container(w, "MapContentT", c); }
void debug_fmt(DebugWriter& w, const MapContentT<std::string, ObjectMapDiffMapItem>& c) {
  debug_container(w, "MapContentT", c);
}
void debug_fmt(DebugWriter& w, const SetContentT<ObjectId>& c) { debug_container(w, "SetContentT", c); }
void debug_fmt(DebugWriter& w, const SetContentT<ObjectMapDiffSetItem>& c) { debug_container(w, "SetContentT", c); }

void debug_fmt(DebugWriter& w, const ObjectMapSimpleContent& c) {
  // Indexed by the active alternative of the variant, not by content_type, so the order here has
  // to follow the order of the alternatives.
  static constexpr std::string_view kNames[] = {"Map", "DiffMap", "Set", "DiffSet"};
  w.open_struct("ObjectMapSimpleContent")
      .item("depth", [&](DebugWriter& o) { write_debug(o, c.depth); })
      .item("content", [&](DebugWriter& o) { write_variant(o, kNames[c.content.index()], c.content); })
      .close();
}

void debug_fmt(DebugWriter& w, const ObjectMapHubItem& i) {
  w.open_struct("ObjectMapHubItem").item("id", [&](DebugWriter& o) { write_debug(o, i.id); }).close();
}

void debug_fmt(DebugWriter& w, const ObjectMapHubContent& c) {
  w.open_struct("ObjectMapHubContent")
      .item("depth", [&](DebugWriter& o) { write_debug(o, c.depth); })
      .item("subs",
            [&](DebugWriter& o) {
              auto m = o.open_map();
              for (const auto& s : c.subs) {
                // Hub keys are numbers and print bare, as 7, unlike the quoted keys of a simple
                // map.
                m.item(std::to_string(s.first), [&](DebugWriter& e) { write_debug(e, s.second); });
              }
              m.close();
            })
      .item("dirty", [&](DebugWriter& o) { write_debug(o, c.dirty); })
      .close();
}

void debug_fmt(DebugWriter& w, const ObjectMapDescContent& c) {
  w.open_struct("ObjectMapDescContent")
      .item("class", [&](DebugWriter& o) { write_debug(o, c.map_class); })
      .item("total", [&](DebugWriter& o) { write_debug(o, c.total); })
      .item("size", [&](DebugWriter& o) { write_debug(o, c.size); })
      .item("depth", [&](DebugWriter& o) { write_debug(o, c.depth); })
      .item("content_type", [&](DebugWriter& o) { write_debug(o, c.content_type); })
      .item("content",
            [&](DebugWriter& o) {
              if (const auto* simple = std::get_if<ObjectMapSimpleContent>(&c.content)) {
                write_wrapped(o, "Simple", *simple);
              } else {
                write_wrapped(o, "Hub", std::get<ObjectMapHubContent>(c.content));
              }
            })
      .item("hash_cache", [&](DebugWriter& o) { o.write(c.hash_cache.debug_string()); })
      .close();
}

void debug_fmt(DebugWriter& w, const ObjectMapBodyContent&) { w.open_struct("ObjectMapBodyContent").close(); }

}  // namespace tolm_base::objects::object_map
