#pragma once
// The tracker: for an id (a chunk id's text, ...), where its data is (a
// device, a file, a range of a file, the local chunk manager) and in which
// direction. The object stack keeps it in MySQL (columns `pos`, `pos_hash`,
// `pos_type` and `direction`); a transport opened without one keeps it in
// memory. Both answer the one contract of TrackerCache.
//
// The operations take their request by reference: keep it in a named
// variable across the co_await.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_util/cache/cache_task.h"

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

struct TrackerAddPositionRequest {
  std::string id;
  TrackerPostion pos{TrackerPostion::Unknown{}};
  TrackerDirection direction = TrackerDirection::Unknown;
  uint32_t flags = 0;
};

struct TrackerRemovePositionRequest {
  std::string id;
  std::optional<TrackerPostion> pos;
  std::optional<TrackerDirection> direction;
};

struct TrackerGetPositionRequest {
  std::string id;
  std::optional<TrackerDirection> direction;
};

struct TrackerPositionData {
  TrackerPostion pos{TrackerPostion::Unknown{}};
  TrackerDirection direction = TrackerDirection::Unknown;
  uint64_t insert_time = 0;
  uint32_t flags = 0;
  friend bool operator==(const TrackerPositionData&, const TrackerPositionData&) = default;
};

class TrackerCache {
 public:
  virtual ~TrackerCache() = default;
  virtual std::unique_ptr<TrackerCache> clone_handle() const = 0;
  // AlreadyExists when the id has that position in that direction already.
  virtual Task<void> add_position(const TrackerAddPositionRequest& req) = 0;
  // The number of positions removed (0 is a success).
  virtual Task<uint64_t> remove_position(const TrackerRemovePositionRequest& req) = 0;
  virtual Task<std::vector<TrackerPositionData>> get_positions(const TrackerGetPositionRequest& req) = 0;
};

}  // namespace tolm_util::cache::tracker_cache
