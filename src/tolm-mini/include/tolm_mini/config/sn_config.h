#pragma once
// The object stack's super-node list, kept in step with the list the meta
// chain publishes: the name "tolm-sn" names a Dir object that lists the SN
// devices. A sync looks the name up, loads and checks the Dir, keeps it in
// the noc and hands a new list to the running transport stack, then waits
// until the stack is online or offline. It runs at once, then 86400 s after
// a sync that applied or confirmed a list, 3600 s after one that found no
// usable list, and from 60 s doubling to 3600 s after failed name lookups.
// A locally configured SN list switches it off.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolm_base/log/backoff_limiter.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_mini/name/name_resolver.h"
#include "tolm_mini/resolver/meta_access.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_util/util/sn_dir.h"

namespace tolm_yro::stack {
class YroStack;
}

namespace tolm_mini::config {

using tolm_base::Device;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_util::util::DeviceList;

inline constexpr std::string_view kSnConfigTarget = "tolm_mini::config::sn_config";
inline constexpr std::string_view kSnName = "tolm-sn";

enum class SnConfigSource : uint8_t { Meta = 0, Custom = 1 };
enum class SnSyncResult : uint8_t { Success = 0, ErrorState = 1, Failed = 2 };
// "Meta", "Custom"; "Success", "ErrorState", "Failed".
std::string_view debug_name(SnConfigSource s);
std::string_view debug_name(SnSyncResult r);

struct SnConfigState {
  SnConfigSource source = SnConfigSource::Meta;
  // The SN list object last applied.
  std::optional<ObjectId> id;
};

// The wait after each sync: 86400 s after Success, 3600 s after
// ErrorState, and after Failed the error delay, which starts at 60 s and
// doubles up to 3600 s (never set back).
class SnSyncDelays {
 public:
  std::chrono::seconds next(SnSyncResult r);

 private:
  std::chrono::seconds error_delay_{60};
};

class SnConfigManager : public std::enable_shared_from_this<SnConfigManager> {
 public:
  // `local_sn_list`: the SN list configured with the stack, empty when none
  // is. `timer` paces the sync (the steady clock when none).
  static std::shared_ptr<SnConfigManager> create(std::shared_ptr<name::NameResolver> resolver,
                                                 std::shared_ptr<resolver::MetaAccess> meta,
                                                 std::shared_ptr<yro_store::noc::NocStore> noc,
                                                 std::vector<Device> local_sn_list,
                                                 std::shared_ptr<tolm_lib::RequestorTimer> timer = nullptr);
  SnConfigManager(std::shared_ptr<name::NameResolver> resolver, std::shared_ptr<resolver::MetaAccess> meta,
                  std::shared_ptr<yro_store::noc::NocStore> noc, std::vector<Device> local_sn_list,
                  std::shared_ptr<tolm_lib::RequestorTimer> timer);

  // Before the stack opens: a local SN list makes the source Custom.
  void init();
  DeviceList get_sn_list() const;
  SnConfigState state() const;
  // Once, with the opened stack: spawns the sync on `ex` when the source
  // is the meta chain.
  void start_sync(std::shared_ptr<const tolm_yro::stack::YroStack> stack, boost::asio::any_io_executor ex);
  // Lets the stack go at once and ends the sync at its next wake-up: a
  // closed stack's transport is not held by the sync that sleeps.
  void stop();

  boost::asio::awaitable<void> sync_loop();
  boost::asio::awaitable<SnSyncResult> sync_from_meta();
  boost::asio::awaitable<HalvoResult<void>> load_sn_from_meta(ObjectId id);
  boost::asio::awaitable<void> update_sn_list(DeviceList list);

 private:
  std::shared_ptr<name::NameResolver> resolver_;
  std::shared_ptr<resolver::MetaAccess> meta_;
  std::shared_ptr<yro_store::noc::NocStore> noc_;
  std::vector<Device> local_sn_list_;
  std::shared_ptr<tolm_lib::RequestorTimer> timer_;
  mutable std::mutex list_mu_;
  DeviceList sn_list_;
  mutable std::mutex stack_mu_;
  std::shared_ptr<const tolm_yro::stack::YroStack> stack_;
  bool stopped_ = false;
  bool stack_set_ = false;
  mutable std::mutex state_mu_;
  SnConfigState state_;
  // The sync that fails is tried again on its back-off.
  tolm_base::log::BackoffLogLimiter failed_lines_;
};

}  // namespace tolm_mini::config
