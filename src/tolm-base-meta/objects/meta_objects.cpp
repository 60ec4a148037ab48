/*
 * Reads the body content of type 302 as one list and hands back the bytes after it.
 */
#include "tolm_base_meta/objects/meta_objects.h"

namespace tolm_base_meta::objects {

HalvoResult<Decoded<MetaObject302BodyContent>> MetaObject302BodyContent::raw_decode(ConstBytes buf) {
  MetaObject302BodyContent out;
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.device_descs, buf));
  return Decoded<MetaObject302BodyContent>{std::move(out), rest};
}

}  // namespace tolm_base_meta::objects
