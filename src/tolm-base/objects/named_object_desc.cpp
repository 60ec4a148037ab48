#include "tolm_base/objects/named_object_desc.h"

#include <cstdlib>

#include <fmt/core.h>

#include "tolm_base/base/logged_error.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_impl::desc_detail {

namespace {

// An error the desc codec makes itself: the message alone is logged.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kObjectImplTarget, code, std::move(msg), file, line);
}

}  // namespace

const DescFieldRow& no_desc_field_row(uint16_t) {
  // Only ever reached at compile time, where it is the diagnostic.
  std::abort();
}

void log_step(std::string_view prefix, const HalvoError& error, uint16_t obj_type) {
  if (!log::level_enabled(log::LogLevel::Error)) return;
  TOLM_ERROR(kObjectImplTarget, "{}{}, obj_type:{}, obj_type_code:{}", prefix, error.to_string(), obj_type,
             object_id::debug_name(object_id::object_type_code_from_u16(obj_type)));
}

HalvoError refused_field(std::string_view field, uint16_t ctx_obj_type) {
  return logged(HalvoErrorCode::InvalidData,
                fmt::format("{} field not support for object type={}", field, ctx_obj_type));
}

HalvoError content_limit(size_t len) {
  return logged(HalvoErrorCode::OutOfLimit, fmt::format("desc content encode length extend max limit! len={}, max={}",
                                                        len, kMaxDescContentSize));
}

void warn_ext(uint16_t len, uint16_t obj_type) {
  TOLM_WARN(kObjectImplTarget, "read unknown ext content! len={}, obj_type:{}, obj_type_code:{}", len, obj_type,
            object_id::debug_name(object_id::object_type_code_from_u16(obj_type)));
}

HalvoError ext_beyond(uint16_t obj_type, uint16_t len, size_t left) {
  return logged(HalvoErrorCode::OutOfLimit,
                fmt::format("read unknown body ext content but extend buffer limit, obj_type:{}, len={}, buf={}",
                            obj_type, len, left));
}

HalvoError content_beyond(uint16_t size, size_t left) {
  return logged(HalvoErrorCode::OutOfLimit,
                fmt::format("invalid desc content buffer size: expect={}, buf={}", size, left));
}

void warn_unconsumed(uint16_t obj_type, uint16_t size, size_t left) {
  TOLM_WARN(kObjectImplTarget,
            "decode desc content buffer but remaining buf is not empty: obj_type={}, desc_content_size={}, remaining={}",
            obj_type, size, left);
}

// The standalone encoder (NamedObjectDesc<T>::raw_encode) refuses a buffer
// shorter than the whole form, 4 + n, before it writes anything: checked
// against the desc's length n alone, a buffer up to 4 bytes short would pass
// and be left with the context half-written.
HalvoError standalone_buffer_short(size_t need, size_t got) {
  return logged(HalvoErrorCode::OutOfLimit,
                fmt::format("not enough buffer for encode NamedObjectDesc, except={}, got={}", need, got));
}

HalvoError content_size_mismatch(size_t measured, size_t written) {
  return HalvoError(HalvoErrorCode::ErrorState,
                    fmt::format("desc content wrote {} bytes but measured {}", written, measured));
}

}  // namespace tolm_base::objects::object_impl::desc_detail
