/*
 * Converts tracker positions and directions between their typed form and the number and text they
 * are stored as. to_pos and from_pos are the two halves of one mapping and must agree on the codes
 * 0 to 4; a file range nests a second text format inside, written by to_string and read by
 * from_str. Malformed text comes back as an InvalidFormat error, while an unknown code is only
 * logged and read as Unknown. The debug functions produce text that nothing here parses back.
 */
#include "tolm_util/cache/tracker_cache.h"

#include <fmt/format.h>

#include "net/parse_uint.h"
#include "tolm_base/base/error.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/named_object_id.h"

namespace tolm_util::cache::tracker_cache {
namespace {

constexpr std::string_view kTarget = "tolm_util::cache::tracker_cache";

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::base::error::quote_debug;

// The defaulted file and line are evaluated at the call site, so the error carries the place that
// found the bad input, not this helper.
HalvoError invalid_format(std::string msg, const char* file = __builtin_FILE(),
                          uint32_t line = __builtin_LINE()) {
  return tolm_base::logged_error(kTarget, HalvoErrorCode::InvalidFormat, std::move(msg), file, line);
}

// Merges several lambdas into one visitor. std::visit needs a call for every alternative, so a new
// position kind without its lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using Pos = std::pair<uint8_t, std::string>;

}  // namespace

TrackerDirection tracker_direction_from_u8(uint8_t code) {
  // Codes 0 to 3 map straight onto the enumerators; this bound has to move with them.
  if (code < 4) return static_cast<TrackerDirection>(code);
  TOLM_ERROR(kTarget,
             "unknown TrackerDirection code: {} unknown variant `{}` for enum "
             "tolm_util::cache::tracker_cache::TrackerDirection",
             code, code);
  return TrackerDirection::Unknown;
}

std::string_view debug_name(TrackerDirection d) {
  switch (d) {
    case TrackerDirection::Unknown: return "Unknown";
    case TrackerDirection::From: return "From";
    case TrackerDirection::To: return "To";
    case TrackerDirection::Store: return "Store";
  }
  return "Unknown";
}

HalvoResult<PostionFileRange> PostionFileRange::from_str(std::string_view text) {
  // Without a colon, first is npos and begin_text is the whole text: "x" fails as a bad
  // range_begin, while "12" parses and is refused by the npos check below.
  size_t first = text.find(':');
  std::string_view begin_text = text.substr(0, first);
  std::string err;
  std::optional<uint64_t> begin = detail::parse_uint<uint64_t>(begin_text, err);
  if (!begin) return invalid_format(fmt::format("invalid range_begin string: {}, {}", begin_text, err));
  if (first == std::string_view::npos) {
    return invalid_format(
        fmt::format("invalid range string: {}, need range_begin:range_end[:path]", text));
  }
  // Only the first two colons separate fields. "0:1024:/a:b" leaves "1024:/a:b", giving end 1024
  // and path "/a:b"; both "0:5" and "0:5:" give an empty path.
  std::string_view rest = text.substr(first + 1);
  size_t second = rest.find(':');
  std::string_view end_text = rest.substr(0, second);
  std::optional<uint64_t> end = detail::parse_uint<uint64_t>(end_text, err);
  if (!end) return invalid_format(fmt::format("invalid range_end string: {}, {}", end_text, err));
  std::string path =
      second == std::string_view::npos ? std::string() : std::string(rest.substr(second + 1));
  return PostionFileRange{std::move(path), *begin, *end};
}

std::string PostionFileRange::to_string() const {
  return fmt::format("{}:{}:{}", range_begin, range_end, path);
}

std::string PostionFileRange::debug_string() const {
  return fmt::format("PostionFileRange {{ path: {}, range_begin: {}, range_end: {} }}",
                     quote_debug(path), range_begin, range_end);
}

std::pair<uint8_t, std::string> TrackerPostion::to_pos() const {
  // The codes are written out rather than taken from the variant's index, so reordering the
  // alternatives leaves stored rows readable.
  return std::visit(Overloaded{
                        [](const Unknown& v) { return Pos(0, v.text); },
                        [](const Device& v) { return Pos(1, v.id.to_string()); },
                        [](const File& v) { return Pos(2, v.path); },
                        [](const FileRange& v) { return Pos(3, v.range.to_string()); },
                        [](const ChunkManager&) { return Pos(4, "ChunkManager"); },
                    },
                    value_);
}

HalvoResult<TrackerPostion> TrackerPostion::from_pos(uint8_t code, std::string_view text) {
  switch (code) {
    case 0: return TrackerPostion(Unknown{std::string(text)});
    case 1: {
      auto id = tolm_base::objects::named_object_id::id_from_str(
          text, static_cast<uint16_t>(tolm_base::objects::object_id::ObjectTypeCode::Device));
      // The parser's own error survives only as text inside a new InvalidFormat error.
      if (!id.ok()) {
        return invalid_format(
            fmt::format("invalid device_id string: {}, {}", text, id.error().msg()));
      }
      return TrackerPostion(Device{*id});
    }
    case 2: return TrackerPostion(File{std::string(text)});
    case 3: {
      HALVO_TRY(PostionFileRange range, PostionFileRange::from_str(text));
      return TrackerPostion(FileRange{std::move(range)});
    }
    case 4: return TrackerPostion(ChunkManager{});
    // Still a success, but the code is lost: (9, "x") becomes Unknown, which to_pos writes back as
    // (0, "x").
    default:
      TOLM_ERROR(kTarget, "unknown TrackerPostion code: {}", code);
      return TrackerPostion(Unknown{std::string(text)});
  }
}

std::string TrackerPostion::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Unknown& v) { return fmt::format("Unknown({})", quote_debug(v.text)); },
          [](const Device& v) { return fmt::format("Device({})", v.id.to_string()); },
          [](const File& v) { return fmt::format("File({})", quote_debug(v.path)); },
          [](const FileRange& v) { return fmt::format("FileRange({})", v.range.debug_string()); },
          [](const ChunkManager&) { return std::string("ChunkManager"); },
      },
      value_);
}

std::string hash_long_key(std::string_view text) {
  // Size counts bytes: 64 are kept as they are, 65 are hashed. A hashed key cannot be turned back
  // into its position, so it is no input for from_pos.
  if (text.size() <= 64) return std::string(text);
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return tolm_base::hash_data(bytes).to_hex_string();
}

}  // namespace tolm_util::cache::tracker_cache
