#pragma once
// The values in which the meta chain reports registered names. The daemon
// only reads them; their raw forms are the generic ones (a variant is its
// index as a USize then the payload, the owner a flag byte then the id).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_base::base::name {

// What a name points to: an object, another name, or an IP address.
using NameLink = std::variant<ObjectId, std::string, IpAddr>;
inline constexpr size_t kObjectLink = 0;
inline constexpr size_t kOtherNameLink = 1;
inline constexpr size_t kIPLink = 2;

// The status of a name, 0 to 5; the meta chain gives the numbers their
// meaning, the daemon only carries them.
struct NameStatus {
  static constexpr uint8_t kMax = 5;
  uint8_t value = 0;

  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return size_t{1}; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<NameStatus>> raw_decode(codec::raw::ConstBytes buf);
  friend bool operator==(const NameStatus&, const NameStatus&) = default;
};

struct NameEntry {
  NameLink link;
  std::string data;
  HALVO_RAW_FIELDS(link, data)
  friend bool operator==(const NameEntry&, const NameEntry&) = default;
};

struct NameInfo {
  std::map<std::string, NameEntry> child_entries;  // the last of equal keys wins
  NameEntry entry;
  std::optional<ObjectId> owner;
  HALVO_RAW_FIELDS(child_entries, entry, owner)
  friend bool operator==(const NameInfo&, const NameInfo&) = default;
};

}  // namespace tolm_base::base::name
