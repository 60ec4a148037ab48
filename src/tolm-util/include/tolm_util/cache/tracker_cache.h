#pragma once
// The tracker records of the object stack: an id with a position and a
// direction (columns `pos`, `pos_hash`, `pos_type` and `direction`).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_util::cache::tracker_cache {

enum class TrackerDirection : uint8_t { Unknown = 0, From = 1, To = 2, Store = 3 };

inline uint8_t as_u8(TrackerDirection d) { return static_cast<uint8_t>(d); }
// A stored number; an unknown one is logged and read as Unknown, never fails.
TrackerDirection tracker_direction_from_u8(uint8_t code);
std::string_view debug_name(TrackerDirection d);

// A byte range of a local file; text form "begin:end:path".
struct PostionFileRange {
  std::string path;
  uint64_t range_begin = 0;
  uint64_t range_end = 0;

  // InvalidFormat for a malformed begin or end; the path may hold ':'.
  [[nodiscard]] static tolm_base::HalvoResult<PostionFileRange> from_str(std::string_view text);
  std::string to_string() const;
  std::string debug_string() const;
  friend bool operator==(const PostionFileRange&, const PostionFileRange&) = default;
};

// A tracker position, stored as (code, text).
class TrackerPostion {
 public:
  struct Unknown { std::string text; friend bool operator==(const Unknown&, const Unknown&) = default; };
  // A device id: an ObjectId whose type code was checked to be Device.
  struct Device { tolm_base::objects::object_id::ObjectId id; friend bool operator==(const Device&, const Device&) = default; };
  struct File { std::string path; friend bool operator==(const File&, const File&) = default; };
  struct FileRange { PostionFileRange range; friend bool operator==(const FileRange&, const FileRange&) = default; };
  struct ChunkManager { friend bool operator==(const ChunkManager&, const ChunkManager&) = default; };
  using Value = std::variant<Unknown, Device, File, FileRange, ChunkManager>;

  // NOLINTNEXTLINE(google-explicit-constructor): every variant is a position.
  TrackerPostion(Value v) : value_(std::move(v)) {}

  const Value& value() const { return value_; }

  // (code, text): 0 the text, 1 the id's base58 text, 2 the path,
  // 3 "begin:end:path", 4 "ChunkManager".
  std::pair<uint8_t, std::string> to_pos() const;
  // An unknown code is logged and read as Unknown with the text.
  [[nodiscard]] static tolm_base::HalvoResult<TrackerPostion> from_pos(uint8_t code, std::string_view text);
  std::string debug_string() const;

  friend bool operator==(const TrackerPostion&, const TrackerPostion&) = default;

 private:
  Value value_;
};

// The key of a position text in at most 64 characters: the text itself when
// it fits, else the hex SHA-256 of it.
std::string hash_long_key(std::string_view text);

}  // namespace tolm_util::cache::tracker_cache
