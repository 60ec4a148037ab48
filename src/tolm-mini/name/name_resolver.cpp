/*
 * Turns a name into an object or IP link, following names that point to other names and caching
 * what the meta service answers. The lookup loop takes one hop per pass: it reads the cache, or
 * calls resolve, which joins callers asking for the same name into one query. That query races a
 * timer, and its outcome is written to the cache before the waiters are woken, because they read
 * the result from the cache and not from the query. One mutex guards the cache and another the
 * waiter lists; neither is held across a co_await, since a suspended coroutine would keep other
 * threads out.
 */
#include "tolm_mini/name/name_resolver.h"

#include <cstdlib>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/core.h>

#include "resolver/one_shot.h"
#include "tolm_base/base/time.h"
#include "tolm_asio/spawn_tied.h"
#include "tolm_base/log/log.h"

namespace tolm_mini::name {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
namespace asio = boost::asio;
using tolm_base::base::name::kIPLink;
using tolm_base::base::name::kObjectLink;
using tolm_base::base::name::kOtherNameLink;

namespace {

using Answer = HalvoResult<std::optional<NameInfo>>;

// For broken invariants only: the message is logged first because abort() ends the process without
// unwinding.
[[noreturn]] void broken(std::string_view what) {
  TOLM_ERROR(kResolverTarget, "{}", what);
  std::abort();
}

std::string optional_link_debug(const std::optional<NameLink>& link) {
  return link ? "Some(" + link_debug(*link) + ")" : std::string("None");
}

// The query against the timer, each a task of its own on a strand of its
// own; the first report wins and the other is asked to stop on its strand
// (Asio's cancellation signals are not thread-safe).
struct QueryRace {
  // Room for two reports, one from each task, so the loser's try_send has a slot even though only
  // the first report is received.
  explicit QueryRace(const asio::any_io_executor& ex) : chan(ex, 2) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Answer>)> chan;
  asio::cancellation_signal query_cancel;
  asio::cancellation_signal timer_cancel;
  // Each flag is set and read on its task's own strand, so a plain bool needs no lock.
  bool query_done = false;  // on the query's strand
  bool timer_done = false;  // on the timer's strand
};

asio::awaitable<void> race_query(std::shared_ptr<QueryRace> race, std::shared_ptr<resolver::MetaAccess> meta,
                                 std::string name) {
  // With throwing off, a cancelled task still runs on past its co_await, sets its done flag and
  // returns normally.
  co_await asio::this_coro::throw_if_cancelled(false);
  Answer r = co_await meta->get_name(name);
  race->query_done = true;
  (void)race->chan.try_send(boost::system::error_code{}, std::optional<Answer>(std::move(r)));
}

// Reports an empty optional, which is how the receiver tells the time limit from a real answer. A
// sleep that returns false sends nothing and leaves the query's report to end the race.
asio::awaitable<void> race_timer(std::shared_ptr<QueryRace> race, std::shared_ptr<tolm_lib::RequestorTimer> timer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool up = co_await timer->sleep(kMetaQueryLimit);
  race->timer_done = true;
  if (up) (void)race->chan.try_send(boost::system::error_code{}, std::optional<Answer>());
}

}  // namespace

std::string_view to_string(NameItemStatus s) {
  switch (s) {
    case NameItemStatus::Init:
      return "init";
    case NameItemStatus::Ready:
      return "ready";
    case NameItemStatus::NotFound:
      return "not_found";
    // Breaks out to the shared return below, which also gives a value outside the enum a text.
    case NameItemStatus::Error:
      break;
  }
  return "error";
}

std::string link_debug(const NameLink& link) {
  switch (link.index()) {
    case kObjectLink:
      return fmt::format("ObjectLink({})", std::get<kObjectLink>(link));
    case kOtherNameLink:
      return fmt::format("OtherNameLink({})", tolm_base::base::error::quote_debug(std::get<kOtherNameLink>(link)));
    default:
      return fmt::format("IPLink({})", std::get<kIPLink>(link).to_string());
  }
}

// An empty clock falls back to the system time, so clock_ can be called without a check.
NameCache::NameCache(NameClock clock)
    : clock_(clock ? std::move(clock) : NameClock([] { return tolm_base::halvo_time_now(); })) {}

// Caller must hold mu_. Creates the item when the name is new and stamps it with the current tick,
// so its age starts at zero; use get() to look without creating.
NameCacheItem& NameCache::item_locked(const std::string& name) {
  auto [it, inserted] = items_.try_emplace(name);
  if (inserted) it->second.last_tick = clock_();
  return it->second;
}

// Caller must hold mu_. Returns false and creates nothing for an unknown name. Clearing both
// states to Init makes the next cached lookup query again, and the link goes too because only a
// Ready item needs one.
bool NameCache::reset_locked(const std::string& name) {
  auto it = items_.find(name);
  if (it == items_.end()) return false;
  TOLM_INFO(kNameCacheTarget, "will reset name cache item status: name={}, status={}", name,
            to_string(it->second.status));
  it->second.status = NameItemStatus::Init;
  it->second.meta_status = NameItemStatus::Init;
  it->second.last_tick = clock_();
  it->second.link.reset();
  return true;
}

bool NameCache::reset_status(const std::string& name) {
  std::lock_guard lock(mu_);
  return reset_locked(name);
}

// Hands out a copy, so the caller can read it after the lock is released while other threads
// change the item.
std::optional<NameCacheItem> NameCache::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<NameResolver> NameResolver::create(std::shared_ptr<resolver::MetaAccess> meta, NameClock clock,
                                                   std::shared_ptr<tolm_lib::RequestorTimer> timer) {
  return std::make_shared<NameResolver>(std::move(meta), std::move(clock), std::move(timer));
}

NameResolver::NameResolver(std::shared_ptr<resolver::MetaAccess> meta, NameClock clock,
                           std::shared_ptr<tolm_lib::RequestorTimer> timer)
    : cache_(std::move(clock)),
      meta_(std::move(meta)),
      timer_(timer ? std::move(timer) : tolm_lib::RequestorTimer::system()) {}

// Records one answer. An error marks meta_status but replaces status only when that is still Init,
// so a Ready item keeps serving cached lookups while an uncached one sees the error. Found and
// not-found answers overwrite both states.
void NameResolver::resolve_from_meta(const std::string& name, Answer answer) {
  std::lock_guard lock(cache_.mu_);
  NameCacheItem& item = cache_.item_locked(name);
  // Stamped for errors as well, so the retry wait counts from the latest answer, whatever it was.
  item.last_tick = cache_.clock_();
  if (!answer.ok()) {
    TOLM_INFO(kResolverTarget, "resolve name from meta error: name={}, status={}, {}", name, to_string(item.status),
              answer.error().to_string());
    item.meta_status = NameItemStatus::Error;
    if (item.status == NameItemStatus::Init) item.status = NameItemStatus::Error;
    // The interval is shared by all names and is not lowered on success here: from 2 s, three
    // errors give 4, 8 and 16 s. The cache lock is held across load and exchange, so two error
    // answers cannot both double the same old value.
    const uint64_t cur = error_retry_interval_.load();
    error_retry_interval_.exchange(std::min(cur * 2, kMaxErrorRetryInterval));
    return;
  }
  if (!*answer) {
    TOLM_INFO(kResolverTarget, "resolve name from meta but not found: name={}", name);
    // The old link stays in the item; lookup reads a link only when the state is Ready.
    item.status = item.meta_status = NameItemStatus::NotFound;
    return;
  }
  NameLink link = (*answer)->entry.link;
  item.status = item.meta_status = NameItemStatus::Ready;
  TOLM_INFO(kResolverTarget, "resolve name from meta success: name={}, current={}, new={}", name,
            optional_link_debug(item.link), link_debug(link));
  item.link = std::move(link);
}

// Runs detached, one per entry in waiters_. It takes self and its own copy of the name because the
// caller that started it may be gone before the query ends.
asio::awaitable<void> NameResolver::get_from_meta(std::shared_ptr<NameResolver> self, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<QueryRace>(ex);
  auto query_strand = asio::make_strand(ex);
  auto timer_strand = asio::make_strand(ex);
  tolm_asio::spawn_tied(query_strand, race_query(race, self->meta_, name), race->query_cancel, race);
  tolm_asio::spawn_tied(timer_strand, race_timer(race, self->timer_), race->timer_cancel, race);
  auto [ec, first] = co_await race->chan.async_receive(asio::as_tuple(asio::use_awaitable));
  // Posted whoever won. If the timer task has already finished, its flag is set and nothing is
  // emitted; the captured race keeps the signal alive until then.
  asio::post(timer_strand, [race] {
    if (!race->timer_done) race->timer_cancel.emit(asio::cancellation_type::terminal);
  });
  // Stands unless the query reported first. A channel error and an expired timer both end here,
  // and are recorded like any other error answer.
  Answer answer = HalvoError(HalvoErrorCode::Timeout, std::string());
  if (!ec && first) {
    answer = std::move(*first);
  } else {
    // The query is dropped: it ends on its own, holding only what it owns.
    asio::post(query_strand, [race] {
      if (!race->query_done) race->query_cancel.emit(asio::cancellation_type::terminal);
    });
    TOLM_ERROR(kResolverTarget, "get name from meta cache timeout: name={}", name);
  }
  // Must come before the waiters are released. A caller that joins between this step and the erase
  // below is woken too, and finds this answer in the cache.
  self->resolve_from_meta(name, std::move(answer));
  std::vector<std::shared_ptr<resolver::OneShot>> waiters;
  {
    std::lock_guard lock(self->waiters_mu_);
    auto it = self->waiters_.find(name);
    // resolve adds its signal before it spawns the query, and only this coroutine removes the
    // entry, so an empty list means the bookkeeping is broken.
    if (it == self->waiters_.end() || it->second.empty()) broken("name query finished without waiters! name=" + name);
    waiters = std::move(it->second);
    self->waiters_.erase(it);
  }
  // Woken with the lock released, so a waiter that resumes and calls resolve again can take
  // waiters_mu_.
  for (auto& w : waiters) w->set();
}

// Returns once an answer is recorded, without saying what it was. The name is a reference, so it
// must outlive the wait; lookup passes a string held in its own frame.
asio::awaitable<void> NameResolver::resolve(const std::string& name) {
  TOLM_INFO(kResolverTarget, "will resolve name: {}", name);
  auto signal = co_await resolver::OneShot::make();
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(waiters_mu_);
    // Only the caller that creates the entry starts a query; later ones add a signal to the list.
    // After the entry is erased, the next caller starts a fresh query.
    auto [it, inserted] = waiters_.try_emplace(name);
    it->second.push_back(signal);
    if (inserted) {
      asio::co_spawn(ex, get_from_meta(shared_from_this(), name), asio::detached);
    }
  }
  co_await signal->wait();
}

// Without the cache every hop is queried and judged by meta_status, the latest answer. With it,
// status decides, so an older link can still be returned after a failed query.
asio::awaitable<HalvoResult<NameLink>> NameResolver::lookup(std::string name, bool use_cache) {
  std::string current = std::move(name);
  uint8_t depth = 0;
  const auto fail = [&](HalvoErrorCode code, std::string text) {
    TOLM_ERROR(kResolverTarget, "{}", text);
    return HalvoError(code, std::move(text));
  };
  for (;;) {
    NameLink link;
    if (!use_cache) {
      co_await resolve(current);
      std::lock_guard lock(cache_.mu_);
      const NameCacheItem& item = cache_.item_locked(current);
      switch (item.meta_status) {
        case NameItemStatus::Ready:
          if (!item.link) broken("name item link should not empty! name=" + current);
          link = *item.link;
          break;
        case NameItemStatus::NotFound:
          co_return fail(HalvoErrorCode::NotFound, fmt::format("lookup name still in not found state: name={}, tick={}",
                                                              current, item.last_tick));
        case NameItemStatus::Error: {
          std::string text = fmt::format("lookup name still in error state: name={}, tick={}", current, item.last_tick);
          TOLM_BACKOFF_LIMITED(tolm_base::log::LogLevel::Error, error_state_lines_, kResolverTarget, "{}", text);
          co_return HalvoError(HalvoErrorCode::InternalError, std::move(text));
        }
        case NameItemStatus::Init:
          // Reset between the recorded answer and this read: ask again.
          continue;
      }
    } else {
      // Carries the decision out of the locked block, since the query must be awaited with the
      // mutex released.
      bool query = false;
      {
        std::lock_guard lock(cache_.mu_);
        NameCacheItem* item = &cache_.item_locked(current);
        const uint64_t age = cache_.clock_() - item->last_tick;
        bool stale = false;
        switch (item->status) {
          case NameItemStatus::NotFound:
            stale = age >= kNotFoundFreshness;
            break;
          case NameItemStatus::Ready:
            stale = age >= kReadyFreshness;
            break;
          case NameItemStatus::Init:
          case NameItemStatus::Error:
            // An Error item is retried once its age reaches the shared interval. An Init item that
            // has had no error is not stale, and goes straight to the query below.
            stale = item->meta_status == NameItemStatus::Error && age >= error_retry_interval_.load();
            break;
        }
        if (stale) {
          // The reset turns the stale item to Init, so the switch below sees Init and asks for a
          // query.
          cache_.reset_locked(current);
          item = &cache_.item_locked(current);
        }
        switch (item->status) {
          case NameItemStatus::Init:
            query = true;
            break;
          case NameItemStatus::Ready:
            if (!item->link) broken("name item link should not empty! name=" + current);
            link = *item->link;
            break;
          case NameItemStatus::NotFound:
            co_return fail(HalvoErrorCode::NotFound,
                           fmt::format("lookup name but not found: name={}, tick={}", current, item->last_tick));
          case NameItemStatus::Error:
            co_return fail(HalvoErrorCode::InternalError,
                           fmt::format("lookup name but got error: name={}, tick={}", current, item->last_tick));
        }
      }
      if (query) {
        co_await resolve(current);
        // Goes round again for the same name to read what was recorded; depth is unchanged because
        // no link was followed.
        continue;
      }
    }
    if (link.index() != kOtherNameLink) co_return link;
    std::string target = std::get<kOtherNameLink>(link);
    // Catches a one-step loop with a clear error. Longer loops, such as a to b to a, run until the
    // depth limit stops them.
    if (target == current) co_return fail(HalvoErrorCode::InvalidFormat, fmt::format("name link to self: name={}", current));
    ++depth;
    // Depth counts the name-to-name links met so far. With a limit of 7, the eighth such link
    // fails, and the message names the item that holds it.
    if (depth > kMaxLinkDepth) {
      co_return fail(HalvoErrorCode::OutOfLimit,
                     fmt::format("name link extent max limit: name={}, depth={}", current, depth));
    }
    current = std::move(target);
  }
}

}  // namespace tolm_mini::name
