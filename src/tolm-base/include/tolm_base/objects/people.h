#pragma once
// The People object: an empty desc content, and a body naming the OOD
// devices that serve the person, how they share the work, a name and an icon.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/objects/device.h"
#include "tolm_base/objects/file.h"

namespace tolm_base::objects::people {

inline constexpr std::string_view kPeopleTarget = "tolm_base::objects::people";

enum class OODWorkMode : uint8_t { Standalone = 0, ActiveStandby = 1 };

// "standalone" / "active-standby".
std::string_view to_string(OODWorkMode m);
// Only the two exact texts; anything else is UnSupport "unknown OODWorkMode: <text>".
[[nodiscard]] HalvoResult<OODWorkMode> ood_work_mode_from_str(std::string_view text);

struct PeopleDescContent {
  static constexpr uint16_t obj_type() { return 2; }
  static constexpr uint8_t kFormat = 0;
  static constexpr std::optional<size_t> raw_bytes() { return 0; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return size_t{0}; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const { return buf; }
  static HalvoResult<codec::raw::Decoded<PeopleDescContent>> raw_decode(codec::raw::ConstBytes buf) {
    return codec::raw::Decoded<PeopleDescContent>{PeopleDescContent{}, buf};
  }
  friend bool operator==(const PeopleDescContent&, const PeopleDescContent&) = default;
};

struct PeopleBodyContent {
  std::optional<OODWorkMode> ood_work_mode;
  std::vector<DeviceId> ood_list;
  std::optional<std::string> name;
  std::optional<file::FileId> icon;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<PeopleBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  friend bool operator==(const PeopleBodyContent&, const PeopleBodyContent&) = default;
};

using PeopleId = NamedObjectId<PeopleDescContent>;

}  // namespace tolm_base::objects::people

namespace tolm_base {
using objects::people::OODWorkMode;
using objects::people::PeopleBodyContent;
using objects::people::PeopleDescContent;
using objects::people::PeopleId;
}  // namespace tolm_base
