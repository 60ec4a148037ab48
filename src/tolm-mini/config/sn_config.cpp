/*
 * Keeps the stack's list of super nodes in step with the Dir object that a name on the meta chain
 * points to. A coroutine loop looks the name up, fetches the Dir, parses it into devices, stores
 * it in the noc, hands the devices to the stack, and then sleeps for a time that depends on the
 * outcome. A configured local list turns the loop off, so init() has to run before start_sync().
 * Separate mutexes guard the source and id, the device list, and the stack with its flags; none is
 * held across a co_await.
 */
#include "tolm_mini/config/sn_config.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_lib/non/def.h"
#include "tolm_yro/sn/ping_wait.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_mini::config {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::base::name::kIPLink;
using tolm_base::base::name::kObjectLink;
namespace asio = boost::asio;
namespace noc = yro_store::noc;

namespace {

// Used in log lines: two entries give "[id1, id2]", an empty list gives "[]".
std::string ids_text(const DeviceList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].first.to_string();
  }
  return out + "]";
}

std::string optional_id_text(const std::optional<ObjectId>& id) {
  return id ? "Some(" + id->to_string() + ")" : std::string("None");
}

}  // namespace

std::string_view debug_name(SnConfigSource s) { return s == SnConfigSource::Custom ? "Custom" : "Meta"; }

// Failed leaves the switch by break, so the last return also covers a value outside the enum.
std::string_view debug_name(SnSyncResult r) {
  switch (r) {
    case SnSyncResult::Success:
      return "Success";
    case SnSyncResult::ErrorState:
      return "ErrorState";
    case SnSyncResult::Failed:
      break;
  }
  return "Failed";
}

// Only Failed touches error_delay_: the current value is returned, then doubled up to 3600 s.
// Starting from 60 s this gives 60, 120, 240, 480, 960, 1920, then 3600, since 3840 is cut. A
// Success in between does not reset it, so the next failure goes on from the last step.
std::chrono::seconds SnSyncDelays::next(SnSyncResult r) {
  switch (r) {
    case SnSyncResult::Success:
      return std::chrono::seconds(86400);
    case SnSyncResult::ErrorState:
      return std::chrono::seconds(3600);
    case SnSyncResult::Failed:
      break;
  }
  const auto delay = error_delay_;
  error_delay_ = std::min(error_delay_ * 2, std::chrono::seconds(3600));
  return delay;
}

// The manager must be owned by a shared_ptr, because start_sync() calls shared_from_this().
std::shared_ptr<SnConfigManager> SnConfigManager::create(std::shared_ptr<name::NameResolver> resolver,
                                                         std::shared_ptr<resolver::MetaAccess> meta,
                                                         std::shared_ptr<noc::NocStore> noc,
                                                         std::vector<Device> local_sn_list,
                                                         std::shared_ptr<tolm_lib::RequestorTimer> timer) {
  return std::make_shared<SnConfigManager>(std::move(resolver), std::move(meta), std::move(noc),
                                           std::move(local_sn_list), std::move(timer));
}

SnConfigManager::SnConfigManager(std::shared_ptr<name::NameResolver> resolver,
                                 std::shared_ptr<resolver::MetaAccess> meta, std::shared_ptr<noc::NocStore> noc,
                                 std::vector<Device> local_sn_list, std::shared_ptr<tolm_lib::RequestorTimer> timer)
    : resolver_(std::move(resolver)),
      meta_(std::move(meta)),
      noc_(std::move(noc)),
      local_sn_list_(std::move(local_sn_list)),
      timer_(timer ? std::move(timer) : tolm_lib::RequestorTimer::system()) {}

// With an empty local list the source stays as it is. Otherwise only the source changes here:
// sn_list_ is not filled from the local devices.
void SnConfigManager::init() {
  if (local_sn_list_.empty()) return;
  TOLM_WARN(kSnConfigTarget, "will use local configed sn config instead of meta sn config!");
  std::lock_guard lock(state_mu_);
  state_.source = SnConfigSource::Custom;
}

// Devices are cloned under the lock, so the caller's list is not affected by a later
// update_sn_list().
DeviceList SnConfigManager::get_sn_list() const {
  std::lock_guard lock(list_mu_);
  DeviceList copy;
  copy.reserve(sn_list_.size());
  for (const auto& [id, d] : sn_list_) copy.emplace_back(id, d.clone());
  return copy;
}

SnConfigState SnConfigManager::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void SnConfigManager::start_sync(std::shared_ptr<const tolm_yro::stack::YroStack> stack,
                                 boost::asio::any_io_executor ex) {
  {
    std::lock_guard lock(stack_mu_);
    // A second start would put two loops on the same state, so it ends the process instead of
    // returning an error.
    if (stack_set_) {
      TOLM_ERROR(kSnConfigTarget, "sn config sync started twice");
      std::abort();
    }
    stack_set_ = true;
    stack_ = std::move(stack);
  }
  // With a local list the stack is still kept, but no loop is started and the name is never looked
  // up from here.
  if (state().source != SnConfigSource::Meta) return;
  // The loop holds a reference to the manager, which therefore lives until the loop returns, even
  // if every other owner lets go.
  asio::co_spawn(ex, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->sync_loop(); },
                 asio::detached);
}

// Does not wake a sleeping loop: the flag is read at the start of the next turn. A sync already
// under way either took its own reference to the stack before this or finds none and skips the
// reset.
void SnConfigManager::stop() {
  std::lock_guard lock(stack_mu_);
  stopped_ = true;
  stack_.reset();
}

asio::awaitable<void> SnConfigManager::sync_loop() {
  SnSyncDelays delays;
  for (;;) {
    {
      std::lock_guard lock(stack_mu_);
      if (stopped_) co_return;
    }
    const SnSyncResult r = co_await sync_from_meta();
    const auto delay = delays.next(r);
    TOLM_INFO(kSnConfigTarget, "sync sn config complete: result={}, will retry after {}s", debug_name(r),
              delay.count());
    // A sleep cut short (the task is being stopped) ends the loop.
    if (!co_await timer_->sleep(delay)) co_return;
  }
}

// One pass without any waiting of its own. Failed is kept for a lookup that went wrong and may
// soon work again, so it gets the short, growing delay. A missing name, an address or a Dir that
// cannot be loaded gives ErrorState and the fixed hour.
asio::awaitable<SnSyncResult> SnConfigManager::sync_from_meta() {
  const std::string name(kSnName);
  auto link = co_await resolver_->lookup(name, false);
  if (!link.ok()) {
    if (link.error().code() == HalvoErrorCode::NotFound) {
      TOLM_ERROR(kSnConfigTarget, "got sn id from meta but not found! {}", name);
      co_return SnSyncResult::ErrorState;
    }
    TOLM_BACKOFF_LIMITED(tolm_base::log::LogLevel::Error, failed_lines_, kSnConfigTarget,
                         "get sn from meta failed! name={}, {}", name, link.error().to_string());
    co_return SnSyncResult::Failed;
  }
  if (link->index() == kIPLink) {
    TOLM_ERROR(kSnConfigTarget, "got sn id from meta but not support! {} -> {}", name,
               std::get<kIPLink>(*link).to_string());
    co_return SnSyncResult::ErrorState;
  }
  const ObjectId id = std::get<kObjectLink>(*link);
  TOLM_INFO(kSnConfigTarget, "got sn id from meta: {} -> {}", name, id);
  auto loaded = co_await load_sn_from_meta(id);
  if (!loaded.ok()) {
    TOLM_ERROR(kSnConfigTarget, "got sn object from meta got error! id={}, {}", id, loaded.error().to_string());
    co_return SnSyncResult::ErrorState;
  }
  TOLM_INFO(kSnConfigTarget, "got sn object from meta success! id={}", id);
  co_return SnSyncResult::Success;
}

// Order matters here: the bytes are parsed before state_.id is set, so a Dir the parser refuses
// leaves both the id and the list as they were.
asio::awaitable<HalvoResult<void>> SnConfigManager::load_sn_from_meta(ObjectId id) {
  auto got = co_await meta_->get_object(id);
  if (!got.ok()) {
    TOLM_ERROR(kSnConfigTarget, "load sn from meta failed! id={}, {}", id, got.error().to_string());
    co_return std::move(got).error();
  }
  if (!*got) {
    std::string text = fmt::format("load sn from meta but not found! id={}", id);
    TOLM_ERROR(kSnConfigTarget, "{}", text);
    co_return HalvoError(HalvoErrorCode::NotFound, std::move(text));
  }
  std::vector<uint8_t> raw = std::move((*got)->object_raw);
  // A Dir is taken on its id alone: the parser refuses bytes of any other
  // id, and the id binds every byte of the Dir, devices included. Whether
  // the list is the right one rests on the chain's name record that names
  // it, not on a signature of the Dir.
  HALVO_CO_TRY(DeviceList devices, tolm_util::util::SnDirParser::parse(id, raw));
  {
    std::lock_guard lock(state_mu_);
    // The source is read again under the lock, after the fetch, so a Custom source is not
    // overwritten by a Dir that arrives late.
    if (state_.source != SnConfigSource::Meta) {
      TOLM_WARN(kSnConfigTarget, "load sn from meta success but state's source is not meta! {}",
                debug_name(state_.source));
      co_return tolm_base::halvo_ok();
    }
    // The id stands for the Dir's whole content, so an equal id means nothing to store and no
    // reset of the stack. It still counts as success.
    if (state_.id == id) {
      TOLM_INFO(kSnConfigTarget, "load sn from meta success but state's id is the same! {}", id);
      co_return tolm_base::halvo_ok();
    }
    TOLM_INFO(kSnConfigTarget, "update sn from mete and changed! sn={}, prev={}", id, optional_id_text(state_.id));
    state_.id = id;
  }
  tolm_lib::NONObjectInfo info(id, raw);
  HALVO_CO_CHECK(info.try_decode());
  noc::NocInsertObjectRequest put;
  const auto source = tolm_lib::RequestSourceInfo::new_local_system();
  put.protocol = source.protocol;
  put.source = source.zone.device.value_or(tolm_base::DeviceId());
  put.object_id = id;
  // The parser and info have both read raw by now, so its bytes can be moved out.
  put.object_raw = std::move(raw);
  put.object = std::make_shared<tolm_base::AnyNamedObject>(*info.object);
  auto saved = co_await noc_->insert_object(put);
  // A failed save is only logged; the new list is applied all the same.
  if (!saved.ok()) TOLM_ERROR(kSnConfigTarget, "save sn to noc failed! {}", saved.error().to_string());
  co_await update_sn_list(std::move(devices));
  co_return tolm_base::halvo_ok();
}

// Replaces the list first and the stack's super nodes second. The result of the reset is only
// logged, so a stack that stays offline does not change the outcome of the sync.
asio::awaitable<void> SnConfigManager::update_sn_list(DeviceList list) {
  std::vector<Device> devices;
  devices.reserve(list.size());
  // Cloned before list is moved into sn_list_ below; the stack gets these devices without their
  // ids.
  for (const auto& entry : list) devices.push_back(entry.second.clone());
  {
    std::lock_guard lock(list_mu_);
    TOLM_INFO(kSnConfigTarget, "sn list updated: {} => {}", ids_text(sn_list_), ids_text(list));
    sn_list_ = std::move(list);
  }
  std::shared_ptr<const tolm_yro::stack::YroStack> stack;
  {
    std::lock_guard lock(stack_mu_);
    // Copied out so that the lock is free during the wait below, and the stack stays alive even if
    // stop() drops the member meanwhile.
    stack = stack_;
  }
  // Without a stack, before start_sync() or after stop(), the new list is still there for
  // get_sn_list().
  if (!stack) co_return;
  auto clients = stack->reset_sn_list(devices);
  auto status = co_await tolm_yro::sn::wait_online(std::move(clients));
  if (!status.ok()) {
    TOLM_ERROR(kSnConfigTarget, "reset yro sn list error! {}", status.error().to_string());
  } else if (*status == tolm_yro::sn::SnStatus::Online) {
    TOLM_INFO(kSnConfigTarget, "reset yro sn list success!");
  } else {
    TOLM_ERROR(kSnConfigTarget, "reset yro sn list error! offline");
  }
}

}  // namespace tolm_mini::config
