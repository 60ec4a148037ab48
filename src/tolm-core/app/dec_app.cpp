/*
 * Turns an owner and a name into a DEC application's desc, object and id, and reads and writes the
 * protobuf contents behind them. Both create and generate_id start from desc, so an object and a
 * bare id made from the same inputs agree. Measuring and encoding share one writer, which keeps
 * the reported size equal to the bytes written. The two built-in ids take the same path with the
 * default owner and are held in function-local statics.
 */
#include "tolm_core/app/dec_app.h"

#include "codec/core_message.h"
#include "tolm_base/objects/object.h"

namespace tolm_core::app {

namespace pb = tolm_base::codec::protobuf;
using codec::Field;
using codec::Writer;

namespace {

// The returned writer holds c by reference, so it must not outlive the content.
auto desc_writer(const DecAppDescContent& c) {
  return [&c](Writer& w) {
    if (!c.name.empty()) w.string_field(1, c.name);
  };
}

DecAppId builtin_id(std::string_view name, std::string_view label) {
  auto id = DecApp::generate_id(ObjectId(), name);
  // Fixed inputs: a failure here is a fault of the desc codec itself.
  if (!id) tolm_base::objects::object::broken_contract(id.error().to_string());
  TOLM_INFO(kDecAppTarget, "init {} dec app id: {}", label, *id);
  return *id;
}

}  // namespace

HalvoResult<size_t> DecAppDescContent::raw_measure(raw::Purpose) const {
  return codec::message_size(desc_writer(*this));
}

HalvoResult<raw::MutBytes> DecAppDescContent::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return codec::encode_message(buf, desc_writer(*this), kDecAppTarget);
}

HalvoResult<raw::Decoded<DecAppDescContent>> DecAppDescContent::raw_decode(raw::ConstBytes buf) {
  DecAppDescContent c;
  HALVO_CHECK(codec::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    // A field 1 of another wire type is skipped like an unknown field and leaves the name empty;
    // if the name occurs twice, the later one wins.
    if (f.number == 1 && pb::is_len(f)) {
      HALVO_TRY(c.name, pb::utf8_field(f, "DecAppDescContent", "name"));
    }
    return {};
  }));
  return raw::Decoded<DecAppDescContent>{std::move(c), buf.subspan(buf.size())};
}

HalvoResult<raw::Decoded<DecAppBodyContent>> DecAppBodyContent::raw_decode(raw::ConstBytes buf) {
  // Even with no field to keep, the walk is needed: it turns a malformed message into an error.
  HALVO_CHECK(codec::for_each_field(buf, [](const Field&) -> HalvoResult<void> { return {}; }));
  return raw::Decoded<DecAppBodyContent>{DecAppBodyContent{}, buf.subspan(buf.size())};
}

DecAppObject DecApp::create(const ObjectId& owner, std::string_view name) {
  DecAppObject obj;
  obj.desc = desc(owner, name);
  obj.body = DecAppObject::BodyType::create(DecAppBodyContent{});
  return obj;
}

DecAppDesc DecApp::desc(const ObjectId& owner, std::string_view name) {
  DecAppDesc desc(DecAppDescContent{std::string(name)});
  desc.owner = owner;
  return desc;
}

HalvoResult<DecAppId> DecApp::generate_id(const ObjectId& owner, std::string_view name) {
  HALVO_TRY(ObjectId id, desc(owner, name).calculate_id());
  return DecAppId::try_from(id);
}

const DecAppId& system_dec_app_id() {
  // The language runs this initialiser once even when threads race; the others wait for it and
  // then get the same object.
  static const DecAppId id = builtin_id(kSystemDecAppName, "system");
  return id;
}

const DecAppId& anonymous_dec_app_id() {
  static const DecAppId id = builtin_id(kAnonymousDecAppName, "anonymous");
  return id;
}

std::string dec_id_display_name(const ObjectId& dec_id) {
  if (dec_id == system_dec_app_id().object_id()) return "system";
  if (dec_id == anonymous_dec_app_id().object_id()) return "anonymous";
  return dec_id.to_string();
}

}  // namespace tolm_core::app
