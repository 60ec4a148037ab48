/*
 * Turns an encoded Dir object into the list of devices it names. parse decodes the Dir, checks its
 * id, picks the entries under list/ in sorted order and, for each one, has load_sn_item fetch the
 * device bytes from the Dir's body. The bytes are then decoded and the device's own id is compared
 * with the id the entry gave. The first failure ends the parse with an error, so a caller gets the
 * complete list or none.
 */
#include "tolm_util/util/sn_dir.h"

#include <algorithm>

#include <fmt/core.h>

#include "tolm_base/base/logged_error.h"
#include "tolm_base/log/log.h"

namespace tolm_util::util {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
namespace dir = tolm_base::objects::dir;

// The default arguments are evaluated where sn_error is called, so the logged file and line are
// those of the failing check and not of this helper.
HalvoError sn_error(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                    uint32_t line = __builtin_LINE()) {
  return tolm_base::logged_error(kSnDirTarget, code, std::move(msg), file, line);
}

std::string node_debug_text(const dir::InnerNode& node) {
  if (const auto* id = std::get_if<ObjectId>(&node)) return fmt::format("ObjId({})", id->to_string());
  if (const auto* chunk = std::get_if<tolm_base::ChunkId>(&node)) {
    return fmt::format("Chunk({})", chunk->to_string());
  }
  // The two other kinds have returned by now; std::get would throw if the variant held anything
  // but an index here.
  const auto& index = std::get<dir::IndexInParentChunk>(node);
  return fmt::format("IndexInParentChunk(start={}, len={})", index.start, index.len);
}

}  // namespace

// Leading slashes are skipped, however many there are: "//list/b" is cut to "list/b" and matches.
// "lists/c" and a bare "list" don't match, because the slash after list is part of the prefix. An
// empty path or one made only of slashes is false.
bool is_sn_entry_path(std::string_view path) {
  const size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return false;
  return path.substr(start).starts_with("list/");
}

HalvoResult<DeviceList> SnDirParser::parse(const std::optional<ObjectId>& dir_id,
                                           tolm_base::codec::raw::ConstBytes buf) {
  HALVO_TRY(auto decoded, tolm_base::Dir::raw_decode(buf));
  const tolm_base::Dir& d = decoded.first;
  HALVO_TRY(const ObjectId id, d.calculate_id());
  // Without an expected id this check is skipped, and the computed id is used from here on.
  if (dir_id && *dir_id != id) {
    return sn_error(HalvoErrorCode::InvalidData, fmt::format("sn dir id not matched with dir object! dir={}, real={}",
                                                             dir_id->to_string(), id.to_string()));
  }
  const std::string dir_text = id.to_string();
  const auto* list = std::get_if<dir::NDNObjectList>(&d.desc.desc_content.obj_list);
  if (list == nullptr) {
    return sn_error(HalvoErrorCode::NotSupport, fmt::format("dir chunk mode for sn config not support! id={}", dir_text));
  }
  // Entry paths in byte order, so one Dir always gives the same list.
  std::vector<const std::pair<const std::string, dir::InnerNodeInfo>*> entries;
  // The pointers refer into the map of the decoded Dir, which outlives them, so sorting moves no
  // entries.
  for (const auto& e : list->object_map) {
    if (is_sn_entry_path(e.first)) entries.push_back(&e);
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // A null body is passed on as it is: load_sn_item reports it, so a Dir without list entries
  // needs no body and gives an empty list.
  const tolm_base::DirBodyContent* body = d.body ? &d.body->content : nullptr;
  DeviceList out;
  out.reserve(entries.size());
  for (const auto* e : entries) {
    HALVO_TRY(auto item, load_sn_item(id, body, e->second));
    const ObjectId& sn = item.first;
    auto device = tolm_base::Device::raw_decode(item.second);
    if (!device) {
      return sn_error(HalvoErrorCode::InvalidData, fmt::format("invalid sn device object: dir={}, sn={}, {}", dir_text,
                                                               sn.to_string(), device.error().to_string()));
    }
    auto own_id = tolm_base::device_id(device->first.desc);
    if (!own_id) {
      return sn_error(HalvoErrorCode::InvalidData, fmt::format("invalid sn device object: dir={}, sn={}, {}", dir_text,
                                                               sn.to_string(), own_id.error().to_string()));
    }
    // The body stores bytes under an id without proving that they belong to it. Computing the id
    // again from the decoded descriptor catches a device filed under another's id.
    if (own_id->object_id() != sn) {
      return sn_error(HalvoErrorCode::InvalidData,
                      fmt::format("sn device id not matched with configed in dir! dir={}, config={}, real={}", dir_text,
                                  sn.to_string(), own_id->to_string()));
    }
    TOLM_INFO(kSnDirTarget, "got sn device from dir config: dir={}, sn={}", dir_text, own_id->to_string());
    out.emplace_back(std::move(*own_id), std::move(device->first));
  }
  return out;
}

HalvoResult<std::pair<ObjectId, std::vector<uint8_t>>> SnDirParser::load_sn_item(
    const ObjectId& dir_id, const tolm_base::DirBodyContent* body, const dir::InnerNodeInfo& info) {
  // The checks run from the entry to the body, so an entry that isn't an ObjectId is reported as
  // NotSupport even if the body is missing too.
  const auto* id = std::get_if<ObjectId>(&info.node);
  if (id == nullptr) {
    return sn_error(HalvoErrorCode::NotSupport,
                    fmt::format("dir desc inner node format for sn config not support! id={}, node={}",
                                dir_id.to_string(), node_debug_text(info.node)));
  }
  if (body == nullptr) {
    return sn_error(HalvoErrorCode::InvalidData,
                    fmt::format("dir body content not exists! id={}", dir_id.to_string()));
  }
  const auto* list = std::get_if<tolm_base::DirBodyContent::ObjList>(&body->value);
  if (list == nullptr) {
    return sn_error(HalvoErrorCode::NotSupport,
                    fmt::format("dir body chunk content format for sn config not support! id={}", dir_id.to_string()));
  }
  auto it = list->find(*id);
  if (it == list->end()) {
    return sn_error(HalvoErrorCode::NotFound, fmt::format("load sn item from dir body but not found! id={}, sn={}",
                                                          dir_id.to_string(), id->to_string()));
  }
  // The bytes are copied out, so the result doesn't depend on the body staying alive.
  return std::make_pair(*id, it->second);
}

}  // namespace tolm_util::util
