#pragma once
// Which meta-chain service a process talks to. The default follows the
// process channel: nightly Dev, beta Test, stable Formal. Formal has no
// service yet: asking it for its URL fails, and a cache made for it answers
// every lookup with that error while the daemon goes on.
//
// Custom (two absolute URLs, the view service and the spv service) is built
// only by tests that run their own service; nothing the daemon reads names it.

#include <string>
#include <string_view>

#include "tolm_base/base/result.h"

namespace tolm_meta_lib::meta_target {

struct MetaTarget {
  enum Kind { Dev, Test, Formal, Custom };
  Kind kind = Formal;
  // Custom only: the texts of the parsed meta and spv URLs.
  std::string custom_meta_url;
  std::string custom_spv_url;

  static MetaTarget from_channel();
  // Both must be absolute URLs; the meta URL must be hierarchical (it is
  // the base that "view" is resolved against).
  [[nodiscard]] static tolm_base::HalvoResult<MetaTarget> custom(std::string_view meta_url,
                                                                 std::string_view spv_url);

  // "dev", "test", "formal", "meta: <url>, spv: <url>".
  std::string to_string() const;
  // The service URL text: the built-in one of Dev and Test, Custom's meta URL
  // without its trailing "/"s; NotImplement for Formal.
  [[nodiscard]] tolm_base::HalvoResult<std::string> meta_url() const;

  friend bool operator==(const MetaTarget&, const MetaTarget&) = default;
};

// For log lines: URLs without their user information.
std::string loggable_url(std::string_view url);
std::string loggable_text(const MetaTarget& target);

}  // namespace tolm_meta_lib::meta_target

namespace tolm_meta_lib {
using meta_target::loggable_text;
using meta_target::loggable_url;
using meta_target::MetaTarget;
}  // namespace tolm_meta_lib
