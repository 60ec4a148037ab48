#include "tolm_util/util/sn_dir.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace tolm_util::util {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
namespace dir = tolm_base::objects::dir;

HalvoError sn_error(HalvoErrorCode code, std::string msg) {
  TOLM_ERROR(kSnDirTarget, "{}", msg);
  return HalvoError(code, std::move(msg));
}

std::string node_debug_text(const dir::InnerNode& node) {
  if (const auto* id = std::get_if<ObjectId>(&node)) return fmt::format("ObjId({})", id->to_string());
  if (const auto* chunk = std::get_if<tolm_base::ChunkId>(&node)) {
    return fmt::format("Chunk({})", chunk->to_string());
  }
  const auto& index = std::get<dir::IndexInParentChunk>(node);
  return fmt::format("IndexInParentChunk(start={}, len={})", index.start, index.len);
}

}  // namespace

bool is_sn_entry_path(std::string_view path) {
  const size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return false;
  return path.substr(start).starts_with("list/");
}

HalvoResult<std::pair<ObjectId, std::vector<uint8_t>>> SnDirParser::load_sn_item(
    const ObjectId& dir_id, const tolm_base::DirBodyContent* body, const dir::InnerNodeInfo& info) {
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
  return std::make_pair(*id, it->second);
}

}  // namespace tolm_util::util
