/*
 * Loads a device's description and, if present, its private key from the files <name>.desc and
 * <name>.sec in one folder, and keeps the result in memory. get_device locks the process-wide
 * manager and calls load_cached, which goes to load only for a name it has not kept. Failures are
 * not kept, so the next call reads the disk again. A device loaded without a key is kept as it is,
 * so load_cached does not notice a key file added later.
 */
#include "tolm_mini/yro/local_device_manager.h"

#include <fmt/format.h>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/object_file.h"
#include "tolm_base/objects/trusted_file.h"
#include "tolm_util/util/path_util.h"

namespace tolm_mini::yro {

namespace fs = std::filesystem;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

namespace {

// Logs and returns the same text, so a caller's error can be found word for word in the log.
HalvoError fail(HalvoErrorCode code, std::string msg) {
  TOLM_ERROR(kLocalDeviceManagerTarget, "{}", msg);
  return HalvoError(code, std::move(msg));
}

// Does not follow links: a symlink counts as existing even if its target is gone, so a linked key
// file reaches the checked read and is refused there instead of passing for a missing key. A path
// that cannot be examined counts as missing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

LocalDeviceManager::LocalDeviceManager() : desc_dir_(tolm_util::util::get_tolm_root() / "etc" / "desc") {}

LocalDeviceManager::LocalDeviceManager(fs::path desc_dir) : desc_dir_(std::move(desc_dir)) {}

std::shared_ptr<tolm_debug::check::ReentryCheckedMutex<LocalDeviceManager>> LocalDeviceManager::new_shared() {
  // Built once, on first use, even with several threads calling. This static pointer also keeps
  // the mutex alive after the caller's own copy is gone.
  static const auto shared = std::make_shared<tolm_debug::check::ReentryCheckedMutex<LocalDeviceManager>>();
  return shared;
}

HalvoResult<LoadedDevice> LocalDeviceManager::get_device(const std::string& name) {
  // Held for the whole lookup, file reads of a first load included, so two
  // first calls for one name read the files once.
  auto manager = new_shared()->lock_ignoring_poison();
  // load_cached takes no lock itself; the guard above is what protects cache_.
  return manager->load_cached(name);
}

HalvoResult<LoadedDevice> LocalDeviceManager::load_cached(const std::string& name) {
  // Hands out a clone, so a caller that changes its device does not change the cached one.
  if (auto it = cache_.find(name); it != cache_.end()) return LoadedDevice(it->second.first.clone(), it->second.second);
  // Returns on failure before the emplace below, which is what makes a failed name retry.
  HALVO_TRY(auto loaded, load(desc_dir_, name));
  cache_.emplace(name, LoadedDevice(loaded.first.clone(), loaded.second));
  return loaded;
}

HalvoResult<LoadedDevice> LocalDeviceManager::load(const fs::path& dir, const std::string& name) {
  const fs::path desc_file = dir / (name + ".desc");
  if (!file_exists(desc_file))
    return fail(HalvoErrorCode::NotFound, fmt::format("desc file not exists! file={}", desc_file.string()));
  std::vector<uint8_t> buffer;
  auto object = tolm_base::load_from_file<tolm_base::AnyNamedObject>(desc_file.native(), buffer);
  if (!object.ok())
    return fail(HalvoErrorCode::InvalidFormat,
                fmt::format("load desc file error! file={}, {}", desc_file.string(), object.error().to_string()));
  TOLM_INFO(kLocalDeviceManagerTarget, "load desc success! file={}", desc_file.string());
  // An object that is not a standard one and a standard one of another type both end with a null
  // device, and so with the same UnSupport error.
  const tolm_base::StandardObject* standard = object->first.standard();
  const Device* device = standard ? std::get_if<Device>(&standard->value) : nullptr;
  if (device == nullptr)
    return fail(HalvoErrorCode::UnSupport, fmt::format("unsupport desc type! file={}, desc={}", desc_file.string(),
                                                       tolm_base::debug_text(object->first)));
  LoadedDevice out(device->clone(), std::nullopt);

  const fs::path sec_file = dir / (name + ".sec");
  if (!file_exists(sec_file)) {
    TOLM_WARN(kLocalDeviceManagerTarget, "sec file not exists! file={}", sec_file.string());
    // A missing key is no error: the caller gets the device with an empty second member.
    return out;
  }
  // The key file must be the owner's alone, in a folder nobody else can
  // put another file in; the descriptor checked is the one read.
  buffer.clear();
  auto read = tolm_base::objects::object_file::read_trusted_file_into(
      sec_file.native(), "sec file", tolm_base::objects::object_file::kKeyFileForbiddenBits, buffer);
  // Refusals by the trusted read keep their code and text, such as a mode of 0644 where 0600 is
  // needed. They are recognised by the "sec file" label passed above, so the two strings must
  // change together. Other read errors fall through to InvalidFormat.
  if (!read.ok() && read.error().code() == HalvoErrorCode::PermissionDenied && read.error().msg().starts_with("sec file"))
    return fail(HalvoErrorCode::PermissionDenied, read.error().msg());
  // Folds a failed read and a failed decode into one result, so one branch reports both.
  auto key = [&]() -> HalvoResult<tolm_base::codec::raw::Decoded<PrivateKey>> {
    HALVO_CHECK(read);
    return PrivateKey::raw_decode(buffer);
  }();
  if (!key.ok())
    return fail(HalvoErrorCode::InvalidFormat,
                fmt::format("load sec file error! file={}, {}", sec_file.string(), key.error().to_string()));
  // A key of another device signs what no peer will take for this one's.
  auto public_key = key->first.public_key();
  // A public key that cannot be derived counts as a mismatch too.
  if (!public_key.ok() || !(*public_key == device->desc.public_key))
    return fail(HalvoErrorCode::Unmatch, fmt::format("sec file is not the key of the desc! desc={}, sec={}",
                                                     desc_file.string(), sec_file.string()));
  TOLM_INFO(kLocalDeviceManagerTarget, "load sec success! file={}", sec_file.string());
  out.second = std::move(key->first);
  return out;
}

}  // namespace tolm_mini::yro
