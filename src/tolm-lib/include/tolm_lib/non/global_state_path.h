#pragma once
// What an object request is about, as the slash-separated text that becomes
// its request path: "/" + the present segments joined by "/" (category,
// root, DEC id, inner path without its leading slashes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tolm_base/objects/object_id.h"

namespace tolm_lib {

enum class GlobalStateCategory : uint8_t { RootState = 0, LocalCache = 1 };
// "root-state", "local-cache"
std::string_view to_string(GlobalStateCategory category);

struct GlobalStateRoot {
  enum class Kind : uint8_t { Root = 0, DecRoot = 1 };
  Kind kind = Kind::Root;
  tolm_base::ObjectId id;
  // "root:<id>" or "dec-root:<id>"
  std::string to_string() const;
};

struct GlobalStatePath {
  std::optional<std::string> req_path;
  std::optional<GlobalStateCategory> category;
  std::optional<GlobalStateRoot> root;
  std::optional<tolm_base::ObjectId> dec_id;

  // A present req_path is a segment even when nothing is left of it.
  std::string format_string() const;
};

}  // namespace tolm_lib

template <>
struct fmt::formatter<tolm_lib::GlobalStatePath> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tolm_lib::GlobalStatePath& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.format_string(), ctx);
  }
};
