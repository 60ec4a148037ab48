/*
 * Gives callers settings and metadata connections through one interface, here backed by a shared
 * MySQL store that does the work. Locked connections are built in the base class on top of
 * whichever create_meta_connection the implementation supplies.
 */
#include "zel_rivo_revev/meta_store/meta_store.h"

#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_rivo_revev::meta_store {

Task<LockedMetaConnection> MetaStore::create_locked_meta_connection(std::string lock_name) {
  HALVO_CO_TRY(auto guard, co_await lockers_.get_locker(std::move(lock_name)));
  // Opened only once the lock is held, so waiting for the lock ties up no connection. If opening
  // fails, the early return destroys the guard and the caller holds nothing.
  HALVO_CO_TRY(auto conn, co_await create_meta_connection());
  co_return LockedMetaConnection{std::move(guard), std::move(conn)};
}

namespace {

class MysqlMetaStore final : public MetaStore {
 public:
  explicit MysqlMetaStore(std::shared_ptr<MysqlStore> store) : store_(std::move(store)) {}
  Task<std::string> get_setting(std::string key, std::string default_value) override {
    return store_->get_setting(std::move(key), std::move(default_value));
  }
  Task<void> set_setting(std::string key, std::string value) override {
    return store_->set_setting(std::move(key), std::move(value));
  }
  Task<MetaConnection> create_meta_connection() override { return store_->create_meta_connection(); }

 private:
  std::shared_ptr<MysqlStore> store_;
};

}  // namespace

std::shared_ptr<MetaStore> mysql_meta_store(std::shared_ptr<MysqlStore> store) {
  return std::make_shared<MysqlMetaStore>(std::move(store));
}

}  // namespace zel_rivo_revev::meta_store
