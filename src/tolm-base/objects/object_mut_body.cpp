/*
 * Builds the error values, log lines and debug text for the mutable body codec. Its functions take
 * plain numbers, strings and errors and are not templates, so they are compiled once here and
 * serve bodies of different content types. Decode failures are logged while the error is made, so
 * a caller passes the returned error on without logging it again. The warning functions return
 * nothing and leave the caller to carry on.
 */
#include "tolm_base/objects/object_mut_body.h"

#include <fmt/core.h>

#include "tolm_base/base/logged_error.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::object::body_detail {

namespace {

// The text put in front of a cause, and whether the message ends with the content label.
struct FieldText {
  std::string_view prefix;
  bool label;
};

// The switch has no default; the return behind it serves a value outside the enumerators.
FieldText field_text(DecodeField field) {
  switch (field) {
    case DecodeField::BodyFlags: return {"ObjectMutBody<B, O>::raw_decode/body_flags error:", false};
    case DecodeField::PrevVersion: return {"ObjectMutBody<B, O>::raw_decode/prev_version error:", false};
    case DecodeField::UpdateTime: return {"ObjectMutBody<B, O>::raw_decode/update_time error:", true};
    case DecodeField::Ext: return {"ObjectMutBody<B, O>::raw_decode/ext error:", true};
    case DecodeField::Version: return {"ObjectMutBody<B, O>::raw_decode/version error:", false};
    case DecodeField::Format: return {"ObjectMutBody<B, O>::raw_decode/format error:", false};
    case DecodeField::ContentUsize: return {"ObjectMutBody<B, O>::raw_decode/content_usize error:", true};
    case DecodeField::Content: return {"ObjectMutBody<B, O>::raw_decode/content error:", true};
    case DecodeField::UserDataLen: return {"ObjectMutBody<B, O>::raw_decode/user_data len error:", true};
  }
  return {"ObjectMutBody<B, O>::raw_decode error:", true};
}

// An error the body codec makes itself: its message is its log line.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kObjectTarget, code, std::move(msg), file, line);
}

}  // namespace

void log_step(std::string_view prefix, const HalvoError& error) {
  // Checked first so that the error is not turned into text when the line would be dropped.
  if (!log::level_enabled(log::LogLevel::Error)) return;
  TOLM_ERROR(kObjectTarget, "{}{}", prefix, error.to_string());
}

// Like log_step, but adds the object type as number and name; type 1 ends in "obj_type:1,
// obj_type_code:Device".
void log_hash_step(std::string_view prefix, const HalvoError& error, uint16_t obj_type) {
  if (!log::level_enabled(log::LogLevel::Error)) return;
  TOLM_ERROR(kObjectTarget, "{}{}, obj_type:{}, obj_type_code:{}", prefix, error.to_string(), obj_type,
             object_type_code_name(object_id::object_type_code_from_u16(obj_type)));
}

// The code of the result is InvalidData whatever the cause carries. The cause's own code, such as
// OutOfLimit, survives as text inside the message.
HalvoError field_error(DecodeField field, const HalvoError& cause) {
  const FieldText t = field_text(field);
  std::string msg = t.label ? fmt::format("{}{}, body={}", t.prefix, cause.to_string(), kContentLabel)
                            : fmt::format("{}{}", t.prefix, cause.to_string());
  return logged(HalvoErrorCode::InvalidData, std::move(msg));
}

// Arguments are the object type, the size reserved for the content and how much of it was left
// over, as in body_size=12, remaining=2.
void warn_encode_unfilled(uint16_t obj_type, size_t body_size, size_t remaining) {
  TOLM_WARN(kObjectTarget, "encode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}",
            obj_type, body_size, remaining);
}

void warn_decode_unconsumed(uint16_t obj_type, size_t body_size, size_t remaining) {
  TOLM_WARN(kObjectTarget, "decode body content by remaining buf is not empty! obj_type={}, body_size={}, remaining={}",
            obj_type, body_size, remaining);
}

void warn_ext(uint16_t len) {
  TOLM_WARN(kObjectTarget, "read unknown body ext content! len={}, body={}", len, kContentLabel);
}

// len is what the block claims and left is what the buffer still holds.
HalvoError ext_beyond(uint16_t len, size_t left) {
  return logged(HalvoErrorCode::OutOfLimit,
                fmt::format("read unknown body ext content but extend buffer limit, body={}, len={}, buf={}",
                            kContentLabel, len, left));
}

HalvoError content_beyond(uint64_t size, size_t left) {
  return logged(HalvoErrorCode::OutOfLimit, fmt::format("invalid body content buffer size: expect={}, buf={}, body={}",
                                                        size, left, kContentLabel));
}

// Reports InvalidData, whereas a content or extension block reaching past the buffer reports
// OutOfLimit.
HalvoError user_data_overflow(uint64_t len, size_t left) {
  return logged(HalvoErrorCode::InvalidData,
                fmt::format("ObjectMutBody<B, O>::raw_decode/user_data len overflow: body={}, len={}, left={}",
                            kContentLabel, len, left));
}

// Makes the error without a log line, unlike the decode errors above.
HalvoError encode_span_short(std::string_view what, size_t need, size_t left) {
  return HalvoError(HalvoErrorCode::OutOfLimit,
                    fmt::format("not enough buffer for body {}, except={}, got={}", what, need, left));
}

std::string debug_text(const std::optional<HashValue>& prev_version, uint64_t update_time, uint8_t version,
                       uint8_t format, std::string_view content) {
  // The hash shows as Some(...) or None. User data is printed as three dots whether or not there
  // is any, so its bytes stay out of the text.
  const std::string prev = prev_version ? "Some(" + prev_version->debug_string() + ")" : std::string("None");
  return fmt::format("ObjectMutBody:{{ prev_version:{}, update_time:{}, version={}, format={}, content:{}, user_data: ... }}",
                     prev, update_time, version, format, content);
}

}  // namespace tolm_base::objects::object::body_detail
