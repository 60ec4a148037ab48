#pragma once
// Signature: who signed (a reference index, a linked object or a key), with
// which key of that signer, when, and the signature bytes. Raw form:
//   control byte  bits 0-1 the source kind (0 RefIndex, 1 Object, 2 Key),
//                 bits 2-7 the sign_key_index (not carried for a Key source)
//   source        RefIndex: 1 byte; Object: the ObjectLink; Key: the
//                 ObjectPublicKey
//   sign_time     8 bytes big-endian (microseconds since 1601-01-01 UTC)
//   kind          0 Rsa1024, 1 Rsa2048, 2 Rsa3072, 5 Ecc
//   bytes         128, 256, 384 or 64
// ObjectSigns holds an object's two optional signature lists.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/public_key.h"
#include "tolm_base/objects/object_link.h"

namespace tolm_base::objects::object {
class NamedObjectContext;
}

namespace tolm_base::crypto::signature {

using codec::raw::ConstBytes;
using codec::raw::Decoded;
using codec::raw::MutBytes;
using codec::raw::Purpose;

class SignatureSource {
 public:
  enum class Kind : uint8_t { RefIndex = 0, Object = 1, Key = 2 };

  SignatureSource() = default;  // RefIndex 0
  static SignatureSource ref_index(uint8_t index) { return SignatureSource(Value(std::in_place_index<0>, index)); }
  static SignatureSource object(ObjectLink link) { return SignatureSource(Value(std::move(link))); }
  static SignatureSource key(ObjectPublicKey key) { return SignatureSource(Value(std::move(key))); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const uint8_t* as_ref_index() const { return std::get_if<0>(&value_); }
  const ObjectLink* as_object() const { return std::get_if<1>(&value_); }
  const ObjectPublicKey* as_key() const { return std::get_if<2>(&value_); }

  friend bool operator==(const SignatureSource&, const SignatureSource&) = default;

  HalvoResult<size_t> raw_measure(Purpose p) const;

 private:
  using Value = std::variant<uint8_t, ObjectLink, ObjectPublicKey>;
  explicit SignatureSource(Value v) : value_(std::move(v)) {}
  Value value_{std::in_place_index<0>, uint8_t{0}};
};

class SignData {
 public:
  enum class Kind : uint8_t { Rsa1024 = 0, Rsa2048 = 1, Rsa3072 = 2, Ecc = 5 };
  // 128, 256, 384 or 64.
  static size_t size_of(Kind kind);

  // 128 zero bytes of kind Rsa1024.
  SignData() : kind_(Kind::Rsa1024), bytes_(128, 0) {}
  // The bytes must be exactly as long as the kind needs.
  [[nodiscard]] static HalvoResult<SignData> create(Kind kind, ConstBytes bytes);

  Kind kind() const { return kind_; }
  ConstBytes bytes() const { return bytes_; }

  friend bool operator==(const SignData&, const SignData&) = default;

 private:
  SignData(Kind kind, std::vector<uint8_t> bytes) : kind_(kind), bytes_(std::move(bytes)) {}
  Kind kind_;
  std::vector<uint8_t> bytes_;
};

class Signature {
 public:
  // The placeholder: RefIndex 0, key index 0, the current time and 128 zero
  // bytes of kind Rsa1024. It is no valid signature of anything.
  Signature();
  Signature(SignatureSource source, uint8_t sign_key_index, uint64_t sign_time, SignData sign)
      : sign_source_(std::move(source)),
        sign_key_index_(sign_key_index),
        sign_time_(sign_time),
        sign_(std::move(sign)) {}

  const SignatureSource& sign_source() const { return sign_source_; }
  uint8_t sign_key_index() const { return sign_key_index_; }
  uint64_t sign_time() const { return sign_time_; }
  const SignData& sign() const { return sign_; }

  // Same source (links with their owners, keys by value) and key index.
  bool compare_source(const Signature& other) const {
    return sign_key_index_ == other.sign_key_index_ && sign_source_ == other.sign_source_;
  }

  friend bool operator==(const Signature&, const Signature&) = default;

  HalvoResult<size_t> raw_measure(Purpose p) const;
  // Refuses a sign_key_index above 63 for a source that carries it, rather
  // than writing another index than the signature names.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const;
  [[nodiscard]] static HalvoResult<Decoded<Signature>> raw_decode(ConstBytes buf);

 private:
  SignatureSource sign_source_;
  uint8_t sign_key_index_ = 0;
  uint64_t sign_time_ = 0;
  SignData sign_;
};

class ObjectSigns {
 public:
  using List = std::vector<Signature>;

  ObjectSigns() = default;
  ObjectSigns(std::optional<List> desc_signs, std::optional<List> body_signs)
      : desc_signs_(std::move(desc_signs)), body_signs_(std::move(body_signs)) {}

  const std::optional<List>& desc_signs() const { return desc_signs_; }
  const std::optional<List>& body_signs() const { return body_signs_; }
  std::optional<List>& desc_signs_mut() { return desc_signs_; }
  std::optional<List>& body_signs_mut() { return body_signs_; }

  // Neither list holds a signature.
  bool is_empty() const;
  // The body list becomes exactly this one signature.
  void set_body_sign(Signature sign);
  // Merges other's lists into ours: a signature with the same source and key
  // index as one we hold replaces it only when it is strictly newer; any
  // other is appended. Returns how many were appended.
  size_t merge(const ObjectSigns& other);
  // The largest sign_time of both lists; 0 without signatures.
  uint64_t latest_sign_time() const;

  friend bool operator==(const ObjectSigns&, const ObjectSigns&) = default;

  // The two lists inside a whole object, behind its body: each present list
  // as a count and its signatures, announced by a context flag (0x0004 the
  // desc list, 0x0008 the body list). A present empty list is the byte 00
  // with its flag set, so absent and empty survive a round trip apart.
  // The measure sets the flag of each present list in ctx.
  HalvoResult<size_t> raw_measure_with_context(objects::object::NamedObjectContext& ctx, Purpose p) const;
  // Writes the present lists; ctx is the one this value's measure filled.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(MutBytes buf,
                                                              const objects::object::NamedObjectContext& ctx,
                                                              Purpose p) const;
  // Reads the lists that ctx's flags announce.
  [[nodiscard]] static HalvoResult<Decoded<ObjectSigns>> raw_decode_with_context(
      ConstBytes buf, const objects::object::NamedObjectContext& ctx);

 private:
  std::optional<List> desc_signs_;
  std::optional<List> body_signs_;
};

}  // namespace tolm_base::crypto::signature

namespace tolm_base::crypto {
using signature::ObjectSigns;
using signature::SignData;
using signature::Signature;
using signature::SignatureSource;
}  // namespace tolm_base::crypto
