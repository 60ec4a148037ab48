/*
 * Adapts the meta chain's cache and fail handler to the MetaAccess interface the resolver works
 * with. Reads go to the cache, while a flush goes through the fail handler when one was given. The
 * class is private to this unit, so callers get it from the factory at the end as a plain
 * MetaAccess.
 */
#include "tolm_mini/resolver/meta_chain_access.h"

namespace tolm_mini::resolver {
namespace {

namespace asio = boost::asio;
using tolm_base::base::name::NameInfo;

class MetaChainAccess final : public MetaAccess {
 public:
  MetaChainAccess(std::shared_ptr<meta::MetaCache> cache, std::shared_ptr<meta::MetaFailHandler> handler)
      : cache_(std::move(cache)), handler_(std::move(handler)) {}

  asio::awaitable<HalvoResult<std::optional<MetaObject>>> get_object(const ObjectId& id) override {
    HALVO_CO_TRY(auto got, co_await cache_->get_object(id));
    // Two outcomes stay apart: an error from the cache was passed on by the line above, while an
    // absent object is a success holding an empty optional.
    if (!got) co_return std::optional<MetaObject>();
    co_return MetaObject{std::move(got->object_raw), std::move(got->object)};
  }

  asio::awaitable<HalvoResult<std::optional<NameInfo>>> get_name(const std::string& name) override {
    HALVO_CO_TRY(auto got, co_await cache_->get_name(name));
    // The resolver keeps only the link of the record; its status stays
    // with the chain.
    if (!got) co_return std::optional<NameInfo>();
    co_return std::optional<NameInfo>(std::move(got->first));
  }

  asio::awaitable<HalvoResult<bool>> flush_object(const ObjectId& id) override {
    // The handler may be null; the cache is then flushed directly.
    if (handler_) co_return co_await handler_->flush_object(id);
    co_return co_await cache_->flush_object(id);
  }

 private:
  std::shared_ptr<meta::MetaCache> cache_;
  std::shared_ptr<meta::MetaFailHandler> handler_;
};

}  // namespace

std::shared_ptr<MetaAccess> meta_chain_access(std::shared_ptr<meta::MetaCache> cache,
                                              std::shared_ptr<meta::MetaFailHandler> handler) {
  return std::make_shared<MetaChainAccess>(std::move(cache), std::move(handler));
}

}  // namespace tolm_mini::resolver
