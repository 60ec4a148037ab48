#pragma once
// Names registered on the meta chain, turned into what they finally stand
// for: an object id or an IP address, following links to other names up to
// seven deep. One meta-chain query per name at a time, shared by every
// caller that asks meanwhile, each bounded by 30 s; the answers are kept in
// a cache whose items go stale (found 86400 s, not found 3600 s, an error
// after a retry interval that doubles with every error answer, up to 1 h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/name.h"
#include "tolm_base/log/backoff_limiter.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_mini/resolver/meta_access.h"

namespace tolm_mini::resolver {
class OneShot;
}

namespace tolm_mini::name {

using tolm_base::HalvoResult;
using tolm_base::base::name::NameInfo;
using tolm_base::base::name::NameLink;

inline constexpr std::string_view kResolverTarget = "tolm_mini::name::name_resolver";
inline constexpr std::string_view kNameCacheTarget = "tolm_mini::name::name_cache";
inline constexpr uint8_t kMaxLinkDepth = 7;
inline constexpr std::chrono::seconds kMetaQueryLimit{30};
inline constexpr uint64_t kFirstErrorRetryInterval = 2'000'000;
inline constexpr uint64_t kMaxErrorRetryInterval = 3'600'000'000ull;
inline constexpr uint64_t kNotFoundFreshness = 3'600'000'000ull;
inline constexpr uint64_t kReadyFreshness = 86'400'000'000ull;

enum class NameItemStatus : uint8_t { Init = 0, Ready = 1, NotFound = 2, Error = 3 };
// "init", "ready", "not_found", "error".
std::string_view to_string(NameItemStatus s);

struct NameCacheItem {
  uint64_t last_tick = 0;
  std::optional<NameLink> link;
  NameItemStatus status = NameItemStatus::Init;
  NameItemStatus meta_status = NameItemStatus::Init;
};

// Microseconds since 1601-01-01; tests move it by hand.
using NameClock = std::function<uint64_t()>;

class NameCache {
 public:
  explicit NameCache(NameClock clock);
  // Back to Init with no link; false (and no item made) for an unknown name.
  bool reset_status(const std::string& name);
  std::optional<NameCacheItem> get(const std::string& name) const;

 private:
  friend class NameResolver;
  NameCacheItem& item_locked(const std::string& name);
  bool reset_locked(const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, NameCacheItem> items_;
  NameClock clock_;
};

class NameResolver : public std::enable_shared_from_this<NameResolver> {
 public:
  // `timer` bounds each meta query (the steady clock when none).
  static std::shared_ptr<NameResolver> create(std::shared_ptr<resolver::MetaAccess> meta, NameClock clock = nullptr,
                                              std::shared_ptr<tolm_lib::RequestorTimer> timer = nullptr);
  NameResolver(std::shared_ptr<resolver::MetaAccess> meta, NameClock clock,
               std::shared_ptr<tolm_lib::RequestorTimer> timer);

  // An ObjectLink or an IPLink, never an OtherNameLink.
  boost::asio::awaitable<HalvoResult<NameLink>> lookup(std::string name, bool use_cache);
  // Ends when a meta query for the name (this call's or one under way) has
  // been recorded.
  boost::asio::awaitable<void> resolve(const std::string& name);
  void resolve_from_meta(const std::string& name, HalvoResult<std::optional<NameInfo>> answer);

  NameCache& cache() { return cache_; }
  uint64_t error_retry_interval() const { return error_retry_interval_.load(); }

 private:
  static boost::asio::awaitable<void> get_from_meta(std::shared_ptr<NameResolver> self, std::string name);

  NameCache cache_;
  std::shared_ptr<resolver::MetaAccess> meta_;
  std::mutex waiters_mu_;
  std::map<std::string, std::vector<std::shared_ptr<resolver::OneShot>>> waiters_;
  std::atomic<uint64_t> error_retry_interval_{kFirstErrorRetryInterval};
  std::shared_ptr<tolm_lib::RequestorTimer> timer_;
  // A name whose service is away is asked again on its caller's back-off.
  tolm_base::log::BackoffLogLimiter error_state_lines_;
};

// "ObjectLink(<id>)", "OtherNameLink(\"<name>\")", "IPLink(<address>)".
std::string link_debug(const NameLink& link);

}  // namespace tolm_mini::name
