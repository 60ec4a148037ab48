/*
 * Lays out description and key files in temporary folders and checks what the loader returns,
 * refuses, logs and keeps. load writes at least one log line on each of its paths, so an empty
 * capture after a call proves the answer came from memory. The last test goes through the
 * process-wide manager instead, whose cache outlives the test.
 */
#include "tolm_mini/yro/local_device_manager.h"

#include <gtest/gtest.h>

#include "tolm_base/log/log.h"
#include "tolm_test/temp_dir.h"
#include "yro/yro_test_util.h"

namespace tolm_mini::yro {
namespace {

namespace fs = std::filesystem;
using tolm_base::HalvoErrorCode;
using tolm_base::log::LogLevel;

constexpr auto kTarget = kLocalDeviceManagerTarget;

TEST(LocalDeviceManagerTest, ReadsThePairOnceAndCachesIt) {
  tolm_test::TestTempDir dir;
  test::write_device(dir.path(), "device", 3);
  LocalDeviceManager m(dir.path());
  tolm_base::log::ScopedCapture cap;
  auto first = m.load_cached("device");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Must hold before the keys are compared below, where both optionals are dereferenced.
  ASSERT_TRUE(first->second);
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "load desc success! file=" + (dir.path() / "device.desc").string()));
  EXPECT_TRUE(cap->contains(LogLevel::Info, kTarget, "load sec success! file=" + (dir.path() / "device.sec").string()));
  // Drops the lines of the first load, so the final check sees the second call alone.
  cap->clear();
  // Gone from disk: the second call reads nothing.
  fs::remove(dir.path() / "device.desc");
  fs::remove(dir.path() / "device.sec");
  auto second = m.load_cached("device");
  ASSERT_TRUE(second.ok());
  // Compared by value, as each call returns its own clone of the device.
  EXPECT_EQ(second->first, first->first);
  EXPECT_EQ(*second->second->public_key(), *first->second->public_key());
  EXPECT_TRUE(cap->entries().empty());
}

TEST(LocalDeviceManagerTest, MissingKeyFileGivesADeviceWithoutKey) {
  tolm_test::TestTempDir dir;
  // The false leaves out the .sec file, so only the description is on disk.
  test::write_device(dir.path(), "nokey", 4, false);
  LocalDeviceManager m(dir.path());
  tolm_base::log::ScopedCapture cap;
  auto first = m.load_cached("nokey");
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->second);
  EXPECT_TRUE(cap->contains(LogLevel::Warn, kTarget, "sec file not exists! file=" + (dir.path() / "nokey.sec").string()));
  cap->clear();
  // Answered from the cache, keyless as before, so the warning is not logged a second time.
  auto second = m.load_cached("nokey");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->second);
  EXPECT_FALSE(cap->contains("sec file not exists!"));
}

// A NotFound result must not stick: the same manager finds the device once its files are there.
TEST(LocalDeviceManagerTest, MissingDeviceFileIsTriedAgainLater) {
  tolm_test::TestTempDir dir;
  LocalDeviceManager m(dir.path());
  auto r = m.load_cached("later");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), HalvoErrorCode::NotFound);
  EXPECT_EQ(r.error().msg(), "desc file not exists! file=" + (dir.path() / "later.desc").string());
  test::write_device(dir.path(), "later", 5);
  EXPECT_TRUE(m.load_cached("later").ok());
}

// Each row breaks one thing and expects one error. The row's name is also the file stem and the
// trace label, so lay_out has to write its files under that same name.
TEST(LocalDeviceManagerTest, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    HalvoErrorCode code;
    std::string prefix;  // after the directory
    // A second fragment that may stand anywhere in the message, for text that follows the path.
    std::string also;
  };
  const Case cases[] = {
      {"people",
       [](const fs::path& d) {
         // A well-formed object of the wrong type: it decodes, so the load gets as far as the type
         // check.
         auto people = tolm_base::NamedObjectBuilder<tolm_base::objects::object_impl::PeopleType>::create(
                           tolm_base::objects::people::PeopleDescContent{},
                           tolm_base::objects::people::PeopleBodyContent{})
                           .build();
         people.desc.public_key = *test::key_of(6).public_key();
         test::write_bytes(d / "people.desc", test::encoded(people));
       },
       HalvoErrorCode::UnSupport, "unsupport desc type! file=", ", desc=Standard(People("},
      {"garbage-desc", [](const fs::path& d) { test::write_bytes(d / "garbage-desc.desc", {1, 2, 3}); },
       HalvoErrorCode::InvalidFormat, "load desc file error! file=", ""},
      {"garbage-key",
       [](const fs::path& d) {
         // The description is valid, so the load gets past it and fails on the key bytes.
         test::write_device(d, "garbage-key", 9, false);
         test::write_bytes(d / "garbage-key.sec", {0x05, 1, 2});
       },
       HalvoErrorCode::InvalidFormat, "load sec file error! file=", ""},
      {"open-key", [](const fs::path& d) { test::write_device(d, "open-key", 10, true, 0644); },
       HalvoErrorCode::PermissionDenied, "sec file is readable by others! file=", "mode=0644, need 0600"},
      {"group-key", [](const fs::path& d) { test::write_device(d, "group-key", 11, true, 0640); },
       HalvoErrorCode::PermissionDenied, "sec file is readable by others! file=", "mode=0640, need 0600"},
      // Not readable by others, yet theirs to replace.
      {"group-write-key", [](const fs::path& d) { test::write_device(d, "group-write-key", 14, true, 0622); },
       HalvoErrorCode::PermissionDenied, "sec file is writable by others! file=", "mode=0622, need 0600"},
      {"other-write-key", [](const fs::path& d) { test::write_device(d, "other-write-key", 15, true, 0602); },
       HalvoErrorCode::PermissionDenied, "sec file is writable by others! file=", "mode=0602, need 0600"},
      {"open-folder",
       [](const fs::path& d) {
         // The key file keeps the helper's default mode; only the folder is opened, to 0777.
         test::write_device(d, "open-folder", 16);
         fs::permissions(d, fs::perms::all);
       },
       HalvoErrorCode::PermissionDenied, "sec file's folder is writable by others! file=", "mode=0777"},
      {"linked-key",
       [](const fs::path& d) {
         // The link leads to a key written with seed 17 and the description uses seed 17 too,
         // which leaves the link itself as the only reason to refuse.
         test::write_device(d, "elsewhere", 17);
         test::write_bytes(d / "linked-key.desc", test::encoded(test::device_of(17)));
         fs::create_symlink(d / "elsewhere.sec", d / "linked-key.sec");
       },
       HalvoErrorCode::PermissionDenied, "sec file is a symlink! file=", ""},
      // A key that signs for no peer: both files named.
      {"other-device-key",
       [](const fs::path& d) {
         // Description from seed 18, key from seed 19: both files decode, and only the comparison
         // of public keys fails.
         test::write_device(d, "other-device-key", 18, false);
         test::write_bytes(d / "other-device-key.sec", test::key_bytes(19));
       },
       HalvoErrorCode::Unmatch, "sec file is not the key of the desc! desc=", ".desc, sec="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the permissions changed by open-folder cannot affect the rows
    // after it.
    tolm_test::TestTempDir dir;
    c.lay_out(dir.path());
    LocalDeviceManager m(dir.path());
    tolm_base::log::ScopedCapture cap;
    auto r = m.load_cached(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    // The path is matched without its extension, so one check fits messages naming either file.
    // For the people row the message starts with "unsupport desc type! file=", then the folder and
    // "/people"; ".desc" comes after the matched part.
    EXPECT_TRUE(r.error().msg().starts_with(c.prefix + (dir.path() / c.name).string())) << r.error().msg();
    EXPECT_NE(r.error().msg().find(c.also), std::string::npos) << r.error().msg();
    // The returned text must also have been logged, at Error level.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, r.error().msg()));
  }
}

TEST(LocalDeviceManagerTest, OpenKeyIsNotCachedAndReadOnceMended) {
  tolm_test::TestTempDir dir;
  test::write_device(dir.path(), "mended", 12, true, 0644);
  LocalDeviceManager m(dir.path());
  // The same manager serves both calls, so the later success shows that the refusal left nothing
  // in its cache.
  EXPECT_EQ(m.load_cached("mended").error().code(), HalvoErrorCode::PermissionDenied);
  // Replaces the mode with 0600, the one the refusal message asks for.
  fs::permissions(dir.path() / "mended.sec", fs::perms::owner_read | fs::perms::owner_write);
  auto r = m.load_cached("mended");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->second);
}

TEST(LocalDeviceManagerTest, SharedManagerReadsUnderTheRootOncePerProcess) {
  // Written before the first get_device call. The name must stay unique within the test process,
  // because the shared manager would answer a reused one from its cache.
  test::write_device(test::desc_dir(), "shared-once", 13);
  auto a = LocalDeviceManager::get_device("shared-once");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  // With the description gone, a second read would fail with NotFound, so success means the cached
  // device was used.
  fs::remove(test::desc_dir() / "shared-once.desc");
  auto b = LocalDeviceManager::get_device("shared-once");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->first, b->first);
  // Both calls must give the same object, or callers would lock different mutexes and fill
  // separate caches.
  EXPECT_EQ(LocalDeviceManager::new_shared().get(), LocalDeviceManager::new_shared().get());
}

}  // namespace
}  // namespace tolm_mini::yro
