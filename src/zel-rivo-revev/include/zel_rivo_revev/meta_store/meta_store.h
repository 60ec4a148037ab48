#pragma once
// MetaStore: how the contract-storage code holds the miner store: the
// settings table and the two ways of opening a store connection (a
// MetaConnection, on which every contract and queue operation runs inside an
// optional transaction). The MySQL store is the product's implementation;
// the loops' tests may run on one in memory.

#include <memory>
#include <string>
#include <utility>

#include "zel_revev/mysql_store/store_connection.h"
#include "tolm_asio/object_locker.h"

namespace zel_revev::mysql_store {
class MysqlStore;
}

namespace zel_rivo_revev::meta_store {

using tolm_base::HalvoResult;
using zel_revev::mysql_store::MetaConnection;
using zel_revev::mysql_store::MysqlStore;
using tolm_asio::LockerGuard;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

struct LockedMetaConnection {
  LockerGuard guard;  // declared first: released after the connection is dropped
  MetaConnection conn;
};

class MetaStore {
 public:
  virtual ~MetaStore() = default;

  // The row's value, or the default when no row has the key.
  virtual Task<std::string> get_setting(std::string key, std::string default_value) = 0;
  // Inserts the row or replaces its value; outside any caller transaction.
  virtual Task<void> set_setting(std::string key, std::string value) = 0;
  // Waits for the named lock, then opens a connection; on failure the lock
  // is released before the error is returned.
  Task<LockedMetaConnection> create_locked_meta_connection(std::string lock_name);
  // A new store connection; no transaction is begun.
  virtual Task<MetaConnection> create_meta_connection() = 0;

  // The named locks of the work on this store (its contracts, its
  // statistics): shared by everything that works on it, by nothing else.
  tolm_asio::LockerManager& lockers() { return lockers_; }

 private:
  tolm_asio::LockerManager lockers_;
};

// The miner's MySQL store as a MetaStore.
std::shared_ptr<MetaStore> mysql_meta_store(std::shared_ptr<MysqlStore> store);

}  // namespace zel_rivo_revev::meta_store
