/*
 * Measures, encodes and decodes optional ids and areas as bare values, with no byte that says
 * whether a value is there. The caller must therefore record presence elsewhere and call these
 * functions just for fields that are present. An absent value is logged and refused, since writing
 * nothing would go unnoticed.
 */
#include "tolm_base/objects/object_impl.h"

#include "tolm_base/log/log.h"

namespace tolm_base::objects::object_impl {

namespace raw = codec::raw;

namespace {

HalvoError absent(std::string_view what) {
  auto msg = fmt::format("{}: the field is absent", what);
  TOLM_ERROR(kObjectImplTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::ErrorState, std::move(msg));
}

// Decodes a T that the caller knows is present, and returns the bytes after it. On failure the
// decoder's own error is passed on, with what naming the step in the log.
template <class T>
HalvoResult<raw::ConstBytes> decode_present(std::optional<T>& out, raw::ConstBytes buf, std::string_view what) {
  auto d = raw::decode<T>(buf);
  if (!d) {
    TOLM_ERROR(kObjectImplTarget, "{} error:{}", what, d.error().to_string());
    return std::move(d).error();
  }
  // Assigned after the error check, so a failed decode leaves out as it was.
  out = d->first;
  return d->second;
}

}  // namespace

HalvoResult<size_t> inner_raw_measure(const std::optional<ObjectId>& v) {
  if (!v) return absent("Option<ObjectId>::inner_raw_measure");
  return ObjectId::kLen;
}

HalvoResult<raw::MutBytes> inner_raw_encode(const std::optional<ObjectId>& v, raw::MutBytes buf, raw::Purpose p) {
  if (!v) return absent("Option<ObjectId>::inner_raw_encode");
  return v->raw_encode(buf, p);
}

HalvoResult<raw::ConstBytes> inner_raw_decode(std::optional<ObjectId>& out, raw::ConstBytes buf) {
  return decode_present(out, buf, "Option<ObjectId>::inner_raw_decode/id");
}

HalvoResult<size_t> inner_raw_measure(const std::optional<Area>& v) {
  if (!v) return absent("Option<Area>::inner_raw_measure");
  return Area::kRawLen;
}

HalvoResult<raw::MutBytes> inner_raw_encode(const std::optional<Area>& v, raw::MutBytes buf, raw::Purpose p) {
  if (!v) return absent("Option<Area>::inner_raw_encode");
  return v->raw_encode(buf, p);
}

HalvoResult<raw::ConstBytes> inner_raw_decode(std::optional<Area>& out, raw::ConstBytes buf) {
  return decode_present(out, buf, "Option<Area>::inner_raw_decode/area");
}

}  // namespace tolm_base::objects::object_impl
