#pragma once
// The ObjectMap object: a content-addressed container of object ids (a map
// from text keys to ids, a set of ids, or the difference between two of
// them), split into a tree of simple and hub nodes. Every entry lives in the
// desc, so the id of a node changes with each of its entries; the body is
// empty.
//
// Desc content layout (integers big-endian, counts and tags as USize):
//   class u8 | total u64 | size u64 | depth u8 | content_type USize |
//   content tag USize, then
//     Simple: depth u8 | simple tag USize | count | entries in sorted order
//     Hub:    depth u8 | count | (key u16, sub-node id 32) in key order
// content_type and the simple tag are kept as read; nothing compares them.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::object_map {

namespace raw = codec::raw;

inline constexpr std::string_view kObjectMapTarget = "tolm_base::objects::object_map::object_map";

enum class ObjectMapClass : uint8_t { Root = 0, Sub = 1, DecRoot = 2, GlobalRoot = 3 };
enum class ObjectMapSimpleContentType : uint8_t { Map = 0, DiffMap = 1, Set = 2, DiffSet = 3 };

struct ObjectMapDiffMapItem {
  std::optional<ObjectId> prev;
  std::optional<ObjectId> altered;
  std::optional<ObjectId> diff;
  HALVO_RAW_FIELDS(prev, altered, diff)
  friend bool operator==(const ObjectMapDiffMapItem&, const ObjectMapDiffMapItem&) = default;
};

// Ordered by prev, then altered; an absent id sorts before any present one.
struct ObjectMapDiffSetItem {
  std::optional<ObjectId> prev;
  std::optional<ObjectId> altered;
  HALVO_RAW_FIELDS(prev, altered)
  friend bool operator==(const ObjectMapDiffSetItem&, const ObjectMapDiffSetItem&) = default;
  friend auto operator<=>(const ObjectMapDiffSetItem&, const ObjectMapDiffSetItem&) = default;
};

// `dirty` marks an in-memory copy that changed since it was loaded; it is
// never written and takes no part in equality.
template <class K, class V>
struct MapContentT {
  using Values = std::map<K, V>;
  Values values;
  bool dirty = false;

  HalvoResult<size_t> raw_measure(raw::Purpose p) const { return raw::measure(values, p); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const {
    return raw::encode(values, buf, p);
  }
  static HalvoResult<raw::Decoded<MapContentT>> raw_decode(raw::ConstBytes buf) {
    HALVO_TRY(auto d, raw::decode<Values>(buf));
    return raw::Decoded<MapContentT>{MapContentT{std::move(d.first)}, d.second};
  }
  friend bool operator==(const MapContentT& a, const MapContentT& b) { return a.values == b.values; }
};

template <class T>
struct SetContentT {
  std::set<T> values;
  bool dirty = false;

  HalvoResult<size_t> raw_measure(raw::Purpose p) const { return raw::measure(values, p); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const {
    return raw::encode(values, buf, p);
  }
  static HalvoResult<raw::Decoded<SetContentT>> raw_decode(raw::ConstBytes buf) {
    HALVO_TRY(auto d, raw::decode<std::set<T>>(buf));
    return raw::Decoded<SetContentT>{SetContentT{std::move(d.first)}, d.second};
  }
  friend bool operator==(const SetContentT& a, const SetContentT& b) { return a.values == b.values; }
};

// Map 0, DiffMap 1, Set 2, DiffSet 3: the alternative's index is its tag.
using SimpleContent = std::variant<MapContentT<std::string, ObjectId>, MapContentT<std::string, ObjectMapDiffMapItem>,
                                   SetContentT<ObjectId>, SetContentT<ObjectMapDiffSetItem>>;

struct ObjectMapSimpleContent {
  uint8_t depth = 0;
  SimpleContent content;
  HALVO_RAW_FIELDS(depth, content)
  friend bool operator==(const ObjectMapSimpleContent&, const ObjectMapSimpleContent&) = default;
};

struct ObjectMapHubItem {
  ObjectId id;
  HALVO_RAW_FIELDS(id)
  friend bool operator==(const ObjectMapHubItem&, const ObjectMapHubItem&) = default;
};

struct ObjectMapHubContent {
  uint8_t depth = 0;
  std::map<uint16_t, ObjectMapHubItem> subs;
  bool dirty = false;

  HALVO_RAW_FIELDS(depth, subs)
  friend bool operator==(const ObjectMapHubContent& a, const ObjectMapHubContent& b) {
    return a.depth == b.depth && a.subs == b.subs;
  }
};

// Simple 0, Hub 1.
using ObjectMapContent = std::variant<ObjectMapSimpleContent, ObjectMapHubContent>;

// The node's computed object id, kept beside the content and never encoded.
// Its own lock lets readers of one shared content fill it concurrently.
class ObjectMapContentHashCacheImpl {
 public:
  ObjectMapContentHashCacheImpl() = default;
  ObjectMapContentHashCacheImpl(const ObjectMapContentHashCacheImpl& other);
  ObjectMapContentHashCacheImpl& operator=(const ObjectMapContentHashCacheImpl& other);

  std::optional<ObjectId> object_id() const;
  void set_object_id(const ObjectId& id);
  bool dirty() const;
  // The content changed: the cached id no longer holds.
  void mark_dirty();
  std::string debug_string() const;

 private:
  mutable std::mutex mu_;
  bool dirty_ = false;
  std::optional<ObjectId> object_id_;
};

struct ObjectMapDescContent {
  // `class` in the system's texts.
  ObjectMapClass map_class = ObjectMapClass::Root;
  uint64_t total = 0;
  uint64_t size = 0;
  uint8_t depth = 0;
  ObjectMapSimpleContentType content_type = ObjectMapSimpleContentType::Map;
  ObjectMapContent content;
  ObjectMapContentHashCacheImpl hash_cache;

  static constexpr uint16_t obj_type() { return 14; }
  static constexpr uint8_t kFormat = 0;
  // Serialize and hash give the same bytes.
  HalvoResult<size_t> raw_measure(raw::Purpose p) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  static HalvoResult<raw::Decoded<ObjectMapDescContent>> raw_decode(raw::ConstBytes buf);

  // Equal when they encode alike; the cache and the dirty flags do not count.
  friend bool operator==(const ObjectMapDescContent& a, const ObjectMapDescContent& b) {
    return a.map_class == b.map_class && a.total == b.total && a.size == b.size && a.depth == b.depth &&
           a.content_type == b.content_type && a.content == b.content;
  }
};

struct ObjectMapBodyContent : group::EmptyContent<ObjectMapBodyContent> {};

// Debug texts, fields in the order above; the cache prints under its lock.
void debug_fmt(DebugWriter& w, ObjectMapClass c);
void debug_fmt(DebugWriter& w, ObjectMapSimpleContentType t);
void debug_fmt(DebugWriter& w, const ObjectMapDiffMapItem& i);
void debug_fmt(DebugWriter& w, const ObjectMapDiffSetItem& i);
void debug_fmt(DebugWriter& w, const MapContentT<std::string, ObjectId>& c);
void debug_fmt(DebugWriter& w, const MapContentT<std::string, ObjectMapDiffMapItem>& c);
void debug_fmt(DebugWriter& w, const SetContentT<ObjectId>& c);
void debug_fmt(DebugWriter& w, const SetContentT<ObjectMapDiffSetItem>& c);
void debug_fmt(DebugWriter& w, const ObjectMapSimpleContent& c);
void debug_fmt(DebugWriter& w, const ObjectMapHubItem& i);
void debug_fmt(DebugWriter& w, const ObjectMapHubContent& c);
void debug_fmt(DebugWriter& w, const ObjectMapDescContent& c);
void debug_fmt(DebugWriter& w, const ObjectMapBodyContent& c);

}  // namespace tolm_base::objects::object_map

namespace tolm_base {
using objects::object_map::ObjectMapBodyContent;
using objects::object_map::ObjectMapClass;
using objects::object_map::ObjectMapContent;
using objects::object_map::ObjectMapDescContent;
using objects::object_map::ObjectMapSimpleContentType;
}  // namespace tolm_base
