// The context codec of ObjectSigns: the signature lists of a whole object.
#include <string_view>

#include "tolm_base/crypto/signature.h"
#include "tolm_base/log/log.h"
#include "tolm_base/objects/object.h"

namespace tolm_base::crypto::signature {

namespace {

// The tests look up captured records under this same string, so both have to change together.
constexpr std::string_view kSignsTarget = "tolm_base::objects::object_signs";

// Logs a failure and hands the result back unchanged, so it can sit inside HALVO_TRY without
// altering what the caller receives. No separator is added between the two parts, which is why
// each label ends in "error:".
template <class V>
HalvoResult<V> logged(HalvoResult<V> r, std::string_view what) {
  if (!r) TOLM_ERROR(kSignsTarget, "{}{}", what, r.error().to_string());
  return r;
}

}  // namespace

// Sets the context flag of each list that is present, even an empty one, which still takes one
// count byte. This has to run before the context's flags are written out, or a decoder would not
// know that the lists are there. A flag is set before its list is measured, so it stays set if
// measuring fails.
HalvoResult<size_t> ObjectSigns::raw_measure_with_context(objects::object::NamedObjectContext& ctx,
                                                          Purpose p) const {
  size_t size = 0;
  if (desc_signs_) {
    ctx.with_desc_signs();
    HALVO_TRY(size_t n, logged(codec::raw::measure(*desc_signs_, p),
                               "ObjectSigns::raw_measure_with_context/desc_signs error:"));
    size += n;
  }
  if (body_signs_) {
    ctx.with_body_signs();
    HALVO_TRY(size_t n, logged(codec::raw::measure(*body_signs_, p),
                               "ObjectSigns::raw_measure_with_context/body_signs error:"));
    size += n;
  }
  return size;
}

// Each encode returns the unused tail, which becomes the target of the next list; the final tail
// goes to the caller.
HalvoResult<MutBytes> ObjectSigns::raw_encode_with_context(MutBytes buf, const objects::object::NamedObjectContext&,
                                                           Purpose p) const {
  // Presence comes from the lists themselves, which set the flags in the
  // measure of the same pass.
  MutBytes rest = buf;
  if (desc_signs_) {
    HALVO_TRY(rest, logged(codec::raw::encode(*desc_signs_, rest, p),
                           "ObjectSigns::raw_encode_with_context/desc_signs error:"));
  }
  if (body_signs_) {
    HALVO_TRY(rest, logged(codec::raw::encode(*body_signs_, rest, p),
                           "ObjectSigns::raw_encode_with_context/body_signs error:"));
  }
  return rest;
}

// The bytes carry no marker saying which list follows, so the context flags alone decide what is
// read, with the desc list first. With neither flag set, nothing is consumed and the whole input
// comes back as the rest.
HalvoResult<Decoded<ObjectSigns>> ObjectSigns::raw_decode_with_context(
    ConstBytes buf, const objects::object::NamedObjectContext& ctx) {
  ObjectSigns out;
  ConstBytes rest = buf;
  if (ctx.has_desc_signs()) {
    HALVO_TRY(auto d, logged(codec::raw::decode<List>(rest), "ObjectSigns::raw_decode_with_context/desc_signs error:"));
    out.desc_signs_ = std::move(d.first);
    rest = d.second;
  }
  if (ctx.has_body_signs()) {
    HALVO_TRY(auto d, logged(codec::raw::decode<List>(rest), "ObjectSigns::raw_decode_with_context/body_signs error:"));
    out.body_signs_ = std::move(d.first);
    rest = d.second;
  }
  return Decoded<ObjectSigns>{std::move(out), rest};
}

}  // namespace tolm_base::crypto::signature
