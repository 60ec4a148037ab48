#pragma once
// Super-node lists published as a Dir object: every entry of the Dir's inline
// object list whose path (leading "/" removed) starts with "list/" names a
// super node by object id, and the Dir's body holds that device object,
// encoded, under the same id.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/named_objects.h"

namespace tolm_util::util {

inline constexpr std::string_view kSnDirTarget = "tolm_util::util::sn_dir";

// True for the object-list paths that name a super node.
bool is_sn_entry_path(std::string_view path);

// Devices with their ids, as the super-node and proxy lists hold them.
using DeviceList = std::vector<std::pair<tolm_base::DeviceId, tolm_base::Device>>;

struct SnDirParser {
  // The devices the encoded Dir in buf lists, in the order of their entry
  // paths. A given dir_id must be the Dir's own id (InvalidData otherwise):
  // a list fetched under one id must not be taken from another Dir. Any bad
  // entry fails the whole list.
  static tolm_base::HalvoResult<DeviceList> parse(const std::optional<tolm_base::ObjectId>& dir_id,
                                                  tolm_base::codec::raw::ConstBytes buf);

  // The entry's object id and the encoded object the body holds under it.
  // body is the Dir's body content, null when the Dir has none.
  static tolm_base::HalvoResult<std::pair<tolm_base::ObjectId, std::vector<uint8_t>>> load_sn_item(
      const tolm_base::ObjectId& dir_id, const tolm_base::DirBodyContent* body,
      const tolm_base::objects::dir::InnerNodeInfo& info);
};

}  // namespace tolm_util::util
