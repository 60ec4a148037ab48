#pragma once
// Which meta-chain service a process talks to. The default follows the
// process channel: nightly Dev, beta Test, stable Formal.

#include <string>

namespace tolm_meta_lib::meta_target {

struct MetaTarget {
  enum Kind { Dev, Test, Formal, Custom };
  Kind kind = Formal;
  // Custom only: the view service and the spv service.
  std::string meta_url;
  std::string spv_url;

  static MetaTarget from_channel();
  // "dev", "test", "formal", "meta: <url>, spv: <url>".
  std::string to_string() const;
  friend bool operator==(const MetaTarget&, const MetaTarget&) = default;
};

}  // namespace tolm_meta_lib::meta_target

namespace tolm_meta_lib {
using meta_target::MetaTarget;
}  // namespace tolm_meta_lib
