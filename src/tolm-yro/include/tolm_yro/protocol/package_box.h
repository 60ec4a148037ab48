#pragma once
// A box: the packages for one remote device under one key pair, and its two
// wire forms.
//
// Datagram form (a UDP datagram; also the first frame of a TCP connection):
//   key block  K bytes, only when the first package is an Exchange that is
//              not left out: its key_encrypted (the receiver's key type
//              fixes K: the RSA modulus length, or 33 for secp256k1)
//   mix hash   8 bytes: the mix key's hash for the sender's unix minute;
//              the top bit of byte 0 is the plaintext flag
//   packages   the rest, AES-256-CBC/PKCS#7 under enc_key unless plaintext
// Stream form (every later TCP frame): the encrypted packages alone.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tolm_base/crypto/aes_key.h"
#include "tolm_base/crypto/private_key.h"
#include "tolm_yro/history/mix_aes_key.h"
#include "tolm_yro/protocol/dynamic_package.h"

namespace tolm_yro::protocol {

using tolm_base::crypto::KeyMixHash;
using tolm_base::crypto::PrivateKey;
using tolm_yro::history::MixAesKey;

inline constexpr size_t kMaxBoxLen = 30720;
inline constexpr size_t kUdpSinglePackageLen = 1472;

class PackageBox {
 public:
  PackageBox(DeviceId remote_id, MixAesKey box_key) : remote(std::move(remote_id)), key(std::move(box_key)) {}

  template <BoxPackage P>
  PackageBox& push(P package) {
    packages.emplace_back(std::move(package));
    return *this;
  }
  PackageBox& append(std::vector<DynamicPackage> list) {
    for (auto& p : list) packages.push_back(std::move(p));
    return *this;
  }
  // The first package that is not an Exchange, or nullptr.
  const DynamicPackage* first_non_exchange() const;

  DeviceId remote;
  MixAesKey key;
  std::vector<DynamicPackage> packages;
  // The length of the datagram the box arrived in, as received; 0 for a
  // box that did not come off a UDP socket.
  size_t received_len = 0;
};

// What the box decoder needs of the stack's key store.
class BoxKeyLookup {
 public:
  struct Found {
    DeviceId remote;
    MixAesKey key;
  };
  virtual ~BoxKeyLookup() = default;
  // The key of a mix hash, without touching or confirming it.
  virtual std::optional<Found> find_by_mix_hash(const KeyMixHash& hash) = 0;
  // Touches and confirms the key a mix hash found, once a box under it
  // decoded.
  virtual void confirm_by_mix_hash(const KeyMixHash& hash, const Found& found) = 0;
  // The local device's key, which opens key blocks.
  virtual const PrivateKey& private_key() const = 0;
  // Whether a key block may be opened now (a private-key operation): a
  // receiver may refuse one to a sender past its rate.
  virtual bool admit_key_block() { return true; }
};

struct PackageBoxEncodeContext {
  // Values the package encoders take in place of their own under the same
  // keys (an SN call's payload box); empty otherwise.
  MergeMap fixed_values;
  // A preset: every package, the first included, is then encoded as a later
  // package against a copy of it.
  std::optional<MergeMap> merge_context;
  // Sets the plaintext flag and leaves the packages unencrypted.
  bool plaintext = false;
  // Writes no key block and leaves a leading Exchange out.
  bool ignore_exchange = false;
  // The unix minute the mix hash is salted with; absent: the system clock's.
  std::optional<uint64_t> minute;
};
using FirstBoxEncodeContext = PackageBoxEncodeContext;

// The unix minute of the system clock.
uint64_t current_unix_minute();

// Writes the datagram form at the front of buf; returns the rest.
[[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(const PackageBox& box, MutBytes buf,
                                                            const PackageBoxEncodeContext& ctx);
// The datagram form before its packages are encrypted, for a sender that
// encrypts several boxes under one key together: key block and mix hash
// as raw_encode_with_context writes them, then the packages' plain bytes,
// `plain_len` of them from `area_at`. Sealing that area in place with
// enc_key (AES-256-CBC/PKCS#7, room for the padding behind it) gives the
// bytes raw_encode_with_context would have written; under `plaintext` the
// area stays as it is.
struct UnsealedBox {
  size_t area_at = 0;
  size_t plain_len = 0;
};
[[nodiscard]] HalvoResult<UnsealedBox> raw_encode_unsealed(const PackageBox& box, MutBytes buf,
                                                          const PackageBoxEncodeContext& ctx);
// The two forms above for the packages of a box under `key` that nobody
// made, salted with `minute` whatever ctx says: a sender with the key and
// its packages at hand neither copies them into a box nor the context to
// fill in the minute.
[[nodiscard]] HalvoResult<MutBytes> raw_encode_with_context(const MixAesKey& key,
                                                            std::span<const DynamicPackage> packages, MutBytes buf,
                                                            const PackageBoxEncodeContext& ctx, uint64_t minute);
[[nodiscard]] HalvoResult<UnsealedBox> raw_encode_unsealed(const MixAesKey& key,
                                                          std::span<const DynamicPackage> packages, MutBytes buf,
                                                          const PackageBoxEncodeContext& ctx, uint64_t minute);
// Writes the stream form (packages under enc_key, nothing else).
[[nodiscard]] HalvoResult<MutBytes> raw_encode_tcp(const PackageBox& box, MutBytes buf);

struct PackageBoxDecodeContext {
  BoxKeyLookup& keystore;
  // The preset of an SnCalled's payload (MergeContext::from_sn_called).
  std::optional<MergeMap> merge_context;
};

// Reads a datagram-form box; `data` is decrypted where it lies.
[[nodiscard]] HalvoResult<PackageBox> raw_decode_in_place(MutBytes data, const PackageBoxDecodeContext& ctx);
// The same into a scratch buffer at least as long as the input.
[[nodiscard]] HalvoResult<PackageBox> raw_decode_with_scratch(ConstBytes data, MutBytes scratch,
                                                              const PackageBoxDecodeContext& ctx);

// Reads a stream-form box under a connection's remote and key. Every package
// error fails it, an unsupported version included.
[[nodiscard]] HalvoResult<PackageBox> decode_stream_box(MutBytes body, const DeviceId& remote,
                                                        const MixAesKey& key);

// Encodes one package on its own (first-package encoder, empty context), as
// a tunnel sends a single package behind its own header.
[[nodiscard]] HalvoResult<MutBytes> encode_single_package(const DynamicPackage& package, MutBytes buf);

}  // namespace tolm_yro::protocol
