#pragma once
// DEC application ids. Nobody assigns them: the id of an application is the
// object id of a small core object (obj_type 400) whose desc holds only the
// owner and the application's name, so whoever knows both computes the same
// id. The desc content is a protobuf message: 1 name (left out when empty).

#include <string>
#include <string_view>

#include "tolm_base/objects/named_object_base.h"
#include "tolm_base/objects/named_object_desc.h"
#include "tolm_base/objects/named_object_id.h"

namespace tolm_core::app {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kDecAppTarget = "tolm_core::app::dec_app";
inline constexpr std::string_view kSystemDecAppName = "tolm-system-service";
inline constexpr std::string_view kAnonymousDecAppName = "tolm-anonymous-service";

struct DecAppDescContent {
  std::string name;

  static constexpr uint16_t obj_type() { return 400; }
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<DecAppDescContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const DecAppDescContent&, const DecAppDescContent&) = default;
};

using DecAppDesc = tolm_base::NamedObjectDesc<DecAppDescContent>;
using DecAppId = tolm_base::NamedObjectId<DecAppDescContent>;

// The body of the application object: created empty, and read by no part
// of this program. Kept as a protobuf message without known fields, so any
// well-formed message reads (and is dropped).
struct DecAppBodyContent {
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size_t{0}; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const { return buf; }
  static HalvoResult<raw::Decoded<DecAppBodyContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const DecAppBodyContent&, const DecAppBodyContent&) = default;
};

struct DecAppObjectType {
  static constexpr uint16_t obj_type() { return DecAppDescContent::obj_type(); }
  using DescType = DecAppDesc;
  using ContentType = DecAppBodyContent;
};
using DecAppObject = tolm_base::NamedObjectBase<DecAppObjectType>;

class DecApp {
 public:
  // The application object: the desc below and an empty body stamped with
  // the clock, which takes no part in the id.
  static DecAppObject create(const ObjectId& owner, std::string_view name);
  // The desc of an application: the owner and the content, nothing else, so
  // no time ever enters the id.
  static DecAppDesc desc(const ObjectId& owner, std::string_view name);
  // The id of the application object of that owner and name. Fails only for
  // a name too long for a desc content.
  [[nodiscard]] static HalvoResult<DecAppId> generate_id(const ObjectId& owner, std::string_view name);
};

// The platform's own applications (the all-zero owner with the built-in
// names), computed on first use, once per process, from any thread.
const DecAppId& system_dec_app_id();
const DecAppId& anonymous_dec_app_id();

// "system", "anonymous", or the id's base58 text.
std::string dec_id_display_name(const ObjectId& dec_id);

}  // namespace tolm_core::app
