#include "tolm_lib/non/global_state_path.h"

#include <vector>

namespace tolm_lib {

std::string_view to_string(GlobalStateCategory category) {
  return category == GlobalStateCategory::LocalCache ? "local-cache" : "root-state";
}

std::string GlobalStateRoot::to_string() const {
  return (kind == Kind::DecRoot ? "dec-root:" : "root:") + id.to_string();
}

std::string GlobalStatePath::format_string() const {
  std::vector<std::string> segments;
  if (category) segments.emplace_back(tolm_lib::to_string(*category));
  if (root) segments.push_back(root->to_string());
  if (dec_id) segments.push_back(dec_id->to_string());
  if (req_path) {
    const size_t start = req_path->find_first_not_of('/');
    segments.push_back(start == std::string::npos ? std::string() : req_path->substr(start));
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += "/";
    out += segments[i];
  }
  return out;
}

}  // namespace tolm_lib
