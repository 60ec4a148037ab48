/*
 * Holds the sizes that encoding contexts remember between steps, and reads and writes the type and
 * flags that open a named object. A cached size must be stored exactly once, and before it is
 * read; a breach ends the process. Codec failures are instead logged with the field's name and
 * returned to the caller.
 */
#include "tolm_base/objects/object.h"

#include <cstdio>
#include <cstdlib>

#include "tolm_base/log/log.h"

namespace tolm_base::objects::object {

namespace raw = codec::raw;

void broken_contract(std::string_view text) {
  TOLM_ERROR(kObjectTarget, "{}", text);
  // The precision carries the length because a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

namespace {
constexpr std::string_view kNoneUnwrap = "called `Option::unwrap()` on a `None` value";
}  // namespace

// A second store aborts even when the size is the same.
void BodyCodecContext::cache_body_content_size(size_t size) {
  if (body_content_cached_size_) broken_contract("assertion failed: self.body_content_cached_size.is_none()");
  body_content_cached_size_ = size;
}

size_t BodyCodecContext::body_content_cached_size() const {
  if (!body_content_cached_size_) broken_contract(kNoneUnwrap);
  return *body_content_cached_size_;
}

// The optional is tested for presence, not value, so a cached size of 0 counts as stored.
void NamedObjectContext::cache_desc_content_size(uint16_t size) {
  if (desc_content_cached_size_) broken_contract("assertion failed: self.desc_content_cached_size.is_none()");
  desc_content_cached_size_ = size;
}

uint16_t NamedObjectContext::desc_content_cached_size() const {
  if (!desc_content_cached_size_) broken_contract(kNoneUnwrap);
  return *desc_content_cached_size_;
}

HalvoResult<raw::MutBytes> NamedObjectContext::raw_encode(raw::MutBytes buf, raw::Purpose p) const {
  auto r = raw::encode(obj_type_, buf, p);
  if (!r) {
    TOLM_ERROR(kObjectTarget, "NamedObjectContext::raw_encode/obj_type error:{}", r.error().to_string());
    return r;
  }
  // The flags go into the space left after the type; raw_decode reads the two in the same order.
  r = raw::encode(obj_flags_, *r, p);
  if (!r) TOLM_ERROR(kObjectTarget, "NamedObjectContext::raw_encode/obj_flags error:{}", r.error().to_string());
  return r;
}

HalvoResult<raw::Decoded<NamedObjectContext>> NamedObjectContext::raw_decode(raw::ConstBytes buf) {
  auto t = raw::decode<uint16_t>(buf);
  if (!t) {
    TOLM_ERROR(kObjectTarget, "NamedObjectContext::raw_decode/obj_type error:{}", t.error().to_string());
    return std::move(t).error();
  }
  auto f = raw::decode<uint16_t>(t->second);
  if (!f) {
    TOLM_ERROR(kObjectTarget, "NamedObjectContext::raw_decode/obj_flags error:{}", f.error().to_string());
    return std::move(f).error();
  }
  return raw::Decoded<NamedObjectContext>{NamedObjectContext(t->first, f->first), f->second};
}

}  // namespace tolm_base::objects::object
