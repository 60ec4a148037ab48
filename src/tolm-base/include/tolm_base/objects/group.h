/*
 * Supplies the content types that fill NamedObjectDesc and NamedObjectBase for three kinds of
 * group. A desc content here carries just an obj_type, which picks the row of the desc field table
 * and so decides whether the object has an owner, an area or a key. What varies in a simple group
 * or an organisation sits in its body content. The object id hashes the desc alone, so changing
 * members or directors leaves the id as it was.
 */
#pragma once
// Groups of owners: the simple group, the organisation and the application
// group. Their descs carry no content fields; the simple group's and the
// organisation's bodies are protobuf messages.

#include <optional>
#include <string>
#include <vector>

#include "tolm_base/objects/device.h"
#include "tolm_base/objects/people.h"

namespace tolm_base::objects::group {

// A content without fields: raw-coded, zero bytes, reads nothing.
template <class T>
struct EmptyContent {
  // A desc writes the format byte of its table row, not this constant; the two agree at 0 for
  // obj_types 3, 4 and 5.
  static constexpr uint8_t kFormat = 0;
  static constexpr std::optional<size_t> raw_bytes() { return 0; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return size_t{0}; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const { return buf; }
  // Consumes nothing, so if a desc announces 4 content bytes, all 4 are left over and
  // NamedObjectDesc skips them with a warning instead of failing.
  static HalvoResult<codec::raw::Decoded<T>> raw_decode(codec::raw::ConstBytes buf) {
    return codec::raw::Decoded<T>{T{}, buf};
  }
  // The bare type name (T::kDebugName): there are no fields to show.
  std::string debug_string() const { return std::string(T::kDebugName); }
  friend bool operator==(const EmptyContent&, const EmptyContent&) = default;
};

// Row 3 gives an area and an MN key but no owner.
struct SimpleGroupDescContent : EmptyContent<SimpleGroupDescContent> {
  static constexpr uint16_t obj_type() { return 3; }
};
// Row 4 gives an owner and no key, so the id is computed without a key kind.
struct OrgDescContent : EmptyContent<OrgDescContent> {
  static constexpr uint16_t obj_type() { return 4; }
};
struct AppGroupDescContent : EmptyContent<AppGroupDescContent> {
  static constexpr uint16_t obj_type() { return 5; }
};
struct AppGroupBodyContent : EmptyContent<AppGroupBodyContent> {
  static constexpr std::string_view kDebugName = "AppGroupBodyContent";
};

struct SimpleGroupBodyContent {
  std::vector<ObjectId> members;
  std::vector<DeviceId> ood_list;
  std::optional<people::OODWorkMode> ood_work_mode;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<SimpleGroupBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  // Lists compare element by element, so the same members in another order are unequal.
  friend bool operator==(const SimpleGroupBodyContent&, const SimpleGroupBodyContent&) = default;
};

struct OrgMember {
  ObjectId id;
  uint8_t right = 0;
  uint64_t shares = 0;
  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};

struct Director {
  ObjectId id;
  uint8_t right = 0;
  friend bool operator==(const Director&, const Director&) = default;
};

struct OrgBodyContent {
  std::vector<OrgMember> members;
  std::vector<Director> directors;
  // Held as its own value; nothing in this struct derives it from the members' shares.
  uint64_t total_equity = 0;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<OrgBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  friend bool operator==(const OrgBodyContent&, const OrgBodyContent&) = default;
};

}  // namespace tolm_base::objects::group

namespace tolm_base {
using objects::group::AppGroupBodyContent;
using objects::group::AppGroupDescContent;
using objects::group::Director;
using objects::group::OrgBodyContent;
using objects::group::OrgDescContent;
using objects::group::OrgMember;
using objects::group::SimpleGroupBodyContent;
using objects::group::SimpleGroupDescContent;
}  // namespace tolm_base
