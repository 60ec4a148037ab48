/*
 * Writes the debug text of object ids, keys, signatures, desc contents and the typeless desc. Each
 * debug_fmt overload opens a struct, tuple or map on the DebugWriter, adds its items and closes
 * it. Values are written by callbacks that the writer is given, and nested values go back through
 * write_debug or write_wrapped, so the overloads never handle line breaks or indentation. The
 * golden tests compare whole texts, so names, item order and the choice between hex and number
 * lists are all fixed by them.
 */
#include "tolm_base/objects/object_debug.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tolm_base/base/text_codec.h"

namespace tolm_base {

namespace {

// A named structure without fields: its bare name.
void bare(DebugWriter& w, std::string_view name) { w.open_struct(name).close(); }

}  // namespace

namespace objects::object_id {
// The id is written as plain text with no quotes or type name, so an optional one reads
// Some(<id>).
void debug_fmt(DebugWriter& w, const ObjectId& id) { w.write(id.to_string()); }
}  // namespace objects::object_id

namespace objects::area {
// The order is country, carrier, city, inner: Area::create(300, 9, 4000, 7) prints country 300,
// carrier 9, city 4000, inner 7.
void debug_fmt(DebugWriter& w, const Area& a) {
  w.open_struct("Area")
      .item("country", [&](DebugWriter& o) { write_debug(o, a.country()); })
      .item("carrier", [&](DebugWriter& o) { write_debug(o, a.carrier()); })
      .item("city", [&](DebugWriter& o) { write_debug(o, a.city()); })
      .item("inner", [&](DebugWriter& o) { write_debug(o, a.inner()); })
      .close();
}
}  // namespace objects::area

namespace objects::object_link {
// The owner is optional and prints as None or Some(<id>), so a link without an owner still shows
// both fields.
void debug_fmt(DebugWriter& w, const ObjectLink& l) {
  w.open_struct("ObjectLink")
      .item("obj_id", [&](DebugWriter& o) { write_debug(o, l.obj_id); })
      .item("obj_owner", [&](DebugWriter& o) { write_debug(o, l.obj_owner); })
      .close();
}
}  // namespace objects::object_link

namespace crypto::public_key {
// Key bytes are hex-encoded and written directly, which gives Secp256k1(<hex>) without quotes. An
// invalid key has no bytes to show and prints its bare name, without parentheses.
void debug_fmt(DebugWriter& w, const PublicKey& k) {
  switch (k.kind()) {
    case PublicKey::Kind::Rsa:
      w.open_tuple("Rsa").item({}, [&](DebugWriter& o) { o.write(base::text::hex_encode(k.key_bytes())); }).close();
      return;
    case PublicKey::Kind::Secp256k1:
      w.open_tuple("Secp256k1")
          .item({}, [&](DebugWriter& o) { o.write(base::text::hex_encode(k.key_bytes())); })
          .close();
      return;
    // Leaving the switch here, instead of returning, means that a kind value matching no case also
    // gets a text.
    case PublicKey::Kind::Invalid: break;
  }
  w.write("Invalid");
}

// The tuple has no name and its items have none either, so threshold 2 with one key reads (2,
// [Secp256k1(<hex>)]). Only position tells the threshold from the keys.
void debug_fmt(DebugWriter& w, const MNPublicKey& k) {
  w.open_tuple({})
      .item({}, [&](DebugWriter& o) { write_debug(o, k.threshold); })
      .item({}, [&](DebugWriter& o) { write_debug(o, k.keys); })
      .close();
}

// This relies on the key holding one of two forms: when single() gives null, mn() is dereferenced
// without a check.
void debug_fmt(DebugWriter& w, const ObjectPublicKey& k) {
  if (const auto* single = k.single()) {
    write_wrapped(w, "Single", *single);
  } else {
    write_wrapped(w, "MN", *k.mn());
  }
}
}  // namespace crypto::public_key

namespace crypto::signature {
// Each accessor is dereferenced without a null test, which is sound only while it matches the kind
// just tested. A new kind needs its own case here, or it would fall through to as_key().
void debug_fmt(DebugWriter& w, const SignatureSource& s) {
  switch (s.kind()) {
    case SignatureSource::Kind::RefIndex: write_wrapped(w, "RefIndex", *s.as_ref_index()); return;
    case SignatureSource::Kind::Object: write_wrapped(w, "Object", *s.as_object()); return;
    case SignatureSource::Kind::Key: break;
  }
  write_wrapped(w, "Key", *s.as_key());
}

// The kind selects only the name; the bytes are handled alike for all kinds. Ecc is the starting
// value, so it is also the name for a kind that matches no case.
void debug_fmt(DebugWriter& w, const SignData& s) {
  std::string_view name = "Ecc";
  switch (s.kind()) {
    case SignData::Kind::Rsa1024: name = "Rsa1024"; break;
    case SignData::Kind::Rsa2048: name = "Rsa2048"; break;
    case SignData::Kind::Rsa3072: name = "Rsa3072"; break;
    case SignData::Kind::Ecc: break;
  }
  const auto bytes = s.bytes();
  // The copy into a vector makes the bytes print as a list of decimal numbers, such as Ecc([171,
  // 171]), unlike the hex used for public keys.
  write_wrapped(w, name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void debug_fmt(DebugWriter& w, const Signature& s) {
  w.open_struct("Signature")
      .item("sign_source", [&](DebugWriter& o) { write_debug(o, s.sign_source()); })
      .item("sign_key_index", [&](DebugWriter& o) { write_debug(o, s.sign_key_index()); })
      .item("sign_time", [&](DebugWriter& o) { write_debug(o, s.sign_time()); })
      .item("sign", [&](DebugWriter& o) { write_debug(o, s.sign()); })
      .close();
}

// The two lists are separate optionals: None means that no list is set, while Some([]) is a list
// that is set but empty.
void debug_fmt(DebugWriter& w, const ObjectSigns& s) {
  w.open_struct("ObjectSigns")
      .item("desc_signs", [&](DebugWriter& o) { write_debug(o, s.desc_signs()); })
      .item("body_signs", [&](DebugWriter& o) { write_debug(o, s.body_signs()); })
      .close();
}
}  // namespace crypto::signature

// ---- desc contents ------------------------------------------------------------------

namespace objects::device {
void debug_fmt(DebugWriter& w, const DeviceDescContent& c) {
  w.open_struct("DeviceDescContent").item("unique_id", [&](DebugWriter& o) { write_debug(o, c.unique_id); }).close();
}
}  // namespace objects::device

namespace objects::people {
// The content parameter is unnamed because nothing in it is printed; the type name is the whole
// text.
void debug_fmt(DebugWriter& w, const PeopleDescContent&) { bare(w, "PeopleDescContent"); }
}  // namespace objects::people

namespace objects::group {
void debug_fmt(DebugWriter& w, const SimpleGroupDescContent&) { bare(w, "SimpleGroupDescContent"); }
void debug_fmt(DebugWriter& w, const OrgDescContent&) { bare(w, "OrgDescContent"); }
void debug_fmt(DebugWriter& w, const AppGroupDescContent&) { bare(w, "AppGroupDescContent"); }
}  // namespace objects::group

namespace objects::union_account {
void debug_fmt(DebugWriter& w, const UnionAccountDescContent& c) {
  w.open_struct("UnionAccountDescContent")
      .item("left", [&](DebugWriter& o) { write_debug(o, c.left); })
      .item("right", [&](DebugWriter& o) { write_debug(o, c.right); })
      .item("service_type", [&](DebugWriter& o) { write_debug(o, c.service_type); })
      .close();
}
}  // namespace objects::union_account

namespace objects::file {
void debug_fmt(DebugWriter& w, const FileDescContent& c) {
  w.open_struct("FileDescContent")
      .item("len", [&](DebugWriter& o) { write_debug(o, c.len); })
      .item("hash", [&](DebugWriter& o) { write_debug(o, c.hash); })
      .close();
}
}  // namespace objects::file

namespace objects::dir {
// The flags are printed as one number and not split into bits.
void debug_fmt(DebugWriter& w, const Attributes& a) {
  w.open_struct("Attributes").item("flags", [&](DebugWriter& o) { write_debug(o, a.flags); }).close();
}

void debug_fmt(DebugWriter& w, const IndexInParentChunk& i) {
  w.open_struct("IndexInParentChunk")
      .item("start", [&](DebugWriter& o) { write_debug(o, i.start); })
      .item("len", [&](DebugWriter& o) { write_debug(o, i.len); })
      .close();
}

void debug_fmt(DebugWriter& w, const InnerNodeInfo& i) {
  auto s = w.open_struct("InnerNodeInfo");
  s.item("attributes", [&](DebugWriter& o) { write_debug(o, i.attributes); });
  s.item("node", [&](DebugWriter& o) {
    // The cases follow the order of the variant's alternatives. Since std::get is also called by
    // index, reordering the variant could still compile and print a node under the wrong name. The
    // default case takes index 2, and std::get<2> throws if the variant holds no value.
    switch (i.node.index()) {
      case 0: write_wrapped(o, "ObjId", std::get<0>(i.node)); return;
      case 1: write_wrapped(o, "Chunk", std::get<1>(i.node)); return;
      default: write_wrapped(o, "IndexInParentChunk", std::get<2>(i.node)); return;
    }
  });
  s.close();
}

void debug_fmt(DebugWriter& w, const NDNObjectList& l) {
  auto s = w.open_struct("NDNObjectList");
  s.item("parent_chunk", [&](DebugWriter& o) { write_debug(o, l.parent_chunk); });
  s.item("object_map", [&](DebugWriter& o) {
    // In name order, so that equal lists print alike.
    std::vector<const std::pair<const std::string, InnerNodeInfo>*> entries;
    for (const auto& e : l.object_map) entries.push_back(&e);
    // Names compare byte by byte and not by language rules: "B" (0x42) comes before "a" (0x61).
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    auto m = o.open_map();
    for (const auto* e : entries) {
      // The name is passed through quote_debug first, because the writer is given the key as
      // finished text, not as a value to format.
      m.item(base::error::quote_debug(e->first), [&](DebugWriter& v) { write_debug(v, e->second); });
    }
    m.close();
  });
  s.close();
}

void debug_fmt(DebugWriter& w, const DirDescContent& c) {
  auto s = w.open_struct("DirDescContent");
  s.item("attributes", [&](DebugWriter& o) { write_debug(o, c.attributes); });
  s.item("obj_list", [&](DebugWriter& o) {
    // Whatever is not a chunk id is taken to be an inline list. A third alternative in the variant
    // would make std::get throw here, so it needs a branch of its own.
    if (const auto* chunk = std::get_if<chunk::ChunkId>(&c.obj_list)) {
      write_wrapped(o, "Chunk", *chunk);
    } else {
      write_wrapped(o, "ObjList", std::get<NDNObjectList>(c.obj_list));
    }
  });
  s.close();
}
}  // namespace objects::dir

namespace objects::diff {
// The file id is written from its own to_string() directly, while the list goes through
// write_debug.
void debug_fmt(DebugWriter& w, const DiffDescContent& c) {
  w.open_struct("DiffDescContent")
      .item("file_id", [&](DebugWriter& o) { o.write(c.file_id.to_string()); })
      .item("diff_list", [&](DebugWriter& o) { write_debug(o, c.diff_list); })
      .close();
}
}  // namespace objects::diff

namespace objects::contract {
void debug_fmt(DebugWriter& w, const ContractDescContent& c) {
  w.open_struct("ContractDescContent")
      .item("contract_type",
            [&](DebugWriter& o) { o.write(c.contract_type == ContractType::RIVO ? "RIVO" : "Solidity"); })
      .item("data", [&](DebugWriter& o) { write_debug(o, c.data); })
      .close();
}
}  // namespace objects::contract

namespace objects::proof_of_service {
void debug_fmt(DebugWriter& w, const ProofOfServiceDescContent& c) {
  // The first name is the fallback: it stays unless one of the two tests below replaces it, so an
  // added proof type would print as RIVOStorage until it gets its own test.
  std::string_view kind = "RIVOStorage";
  if (c.proof_type == ProofOfServiceType::RIVOStorageCheck) kind = "RIVOStorageCheck";
  if (c.proof_type == ProofOfServiceType::RIVOMerkleProof) kind = "RIVOMerkleProof";
  w.open_struct("ProofOfServiceDescContent")
      .item("proof_type", [&](DebugWriter& o) { o.write(kind); })
      .item("data", [&](DebugWriter& o) { write_debug(o, c.data); })
      .close();
}
}  // namespace objects::proof_of_service

// ---- descs ----------------------------------------------------------------------------

namespace objects::object_impl {
// This marks a field that the desc type does not have at all. It differs from None, which is a
// field that exists but is unset.
void debug_fmt(DebugWriter& w, const SubDescNone&) { w.write("SubDescNone"); }

namespace desc_detail {
// An optional hash prints as None or Some(<hex>). The Some tuple is built by hand so that the hex
// text goes in directly.
void debug_hash_option(DebugWriter& w, const std::optional<HashValue>& h) {
  if (!h) {
    w.write("None");
    return;
  }
  w.open_tuple("Some").item({}, [&](DebugWriter& o) { o.write(h->to_hex_string()); }).close();
}
}  // namespace desc_detail
}  // namespace objects::object_impl

namespace objects::object_typeless {
// The struct is kept in a variable and closed at the end, after its sixteen items. The field order
// is part of the expected text in the golden test, so a new field changes that text as well.
void debug_fmt(DebugWriter& w, const TypelessObjectDesc& d) {
  auto s = w.open_struct("TypelessObjectDesc");
  s.item("obj_type", [&](DebugWriter& o) { write_debug(o, d.obj_type); });
  s.item("dec_id", [&](DebugWriter& o) { write_debug(o, d.dec_id); });
  s.item("ref_objects", [&](DebugWriter& o) { write_debug(o, d.ref_objects); });
  s.item("prev", [&](DebugWriter& o) { write_debug(o, d.prev); });
  // This goes through the shared helper and not write_debug, so the hash reads as hex inside Some.
  s.item("create_timestamp",
         [&](DebugWriter& o) { object_impl::desc_detail::debug_hash_option(o, d.create_timestamp); });
  s.item("create_time", [&](DebugWriter& o) { write_debug(o, d.create_time); });
  s.item("expired_time", [&](DebugWriter& o) { write_debug(o, d.expired_time); });
  s.item("owner", [&](DebugWriter& o) { write_debug(o, d.owner); });
  s.item("area", [&](DebugWriter& o) { write_debug(o, d.area); });
  s.item("author", [&](DebugWriter& o) { write_debug(o, d.author); });
  // The two key forms are separate optionals here, where a typed desc prints one public_key field.
  s.item("single_public_key", [&](DebugWriter& o) { write_debug(o, d.single_public_key); });
  s.item("mn_public_key", [&](DebugWriter& o) { write_debug(o, d.mn_public_key); });
  s.item("version", [&](DebugWriter& o) { write_debug(o, d.version); });
  s.item("format", [&](DebugWriter& o) { write_debug(o, d.format); });
  // The length comes from a method while the buffer is a field. For the bytes 0a 02 the two lines
  // read 2 and [10, 2].
  s.item("desc_content_len", [&](DebugWriter& o) { write_debug(o, d.desc_content_len()); });
  s.item("desc_content_buf", [&](DebugWriter& o) { write_debug(o, d.desc_content_buf); });
  s.close();
}
}  // namespace objects::object_typeless

}  // namespace tolm_base
