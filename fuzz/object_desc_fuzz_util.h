#pragma once
// Shared checks of the desc fuzz targets: whatever decodes must measure,
// encode and decode back to the same desc (when it has an encoded form: a
// desc read without its key has none), and the rest must be the input's tail.
#include "tolm_base_testing/desc_test_support.h"
#include "raw_fuzz_util.h"

namespace desc_fuzz {

namespace dt = tolm_base::objects::desc_test;
using tolm_base::NamedObjectContext;
using tolm_base::NamedObjectDesc;
using raw_fuzz::raw::ConstBytes;

template <class D>
void check_decoded(const D& desc, ConstBytes input, ConstBytes rest) {
  RAW_FUZZ_CHECK(rest.size() <= input.size());
  RAW_FUZZ_CHECK(rest.data() + rest.size() == input.data() + input.size());
  auto n = desc.raw_measure(std::nullopt);
  if (!n) return;
  std::vector<uint8_t> bytes(*n);
  auto left = desc.raw_encode(bytes, std::nullopt);
  RAW_FUZZ_CHECK(left.ok() && left->empty());
  auto back = D::raw_decode(bytes);
  RAW_FUZZ_CHECK(back.ok());
  RAW_FUZZ_CHECK(back->second.empty());
  RAW_FUZZ_CHECK(back->first == desc);
  auto hashed = desc.raw_hash_encode();
  RAW_FUZZ_CHECK(hashed.ok() && *hashed == bytes);
}

// The content types the targets pick from with their first byte: a single
// key, an m-of-n key, owner and author, no type-dependent field, a protobuf
// content type.
template <class Run>
void pick(uint8_t selector, Run&& run) {
  switch (selector % 5) {
    case 0: run.template operator()<NamedObjectDesc<dt::Blob<1>>>(); break;
    case 1: run.template operator()<NamedObjectDesc<dt::Empty<3>>>(); break;
    case 2: run.template operator()<NamedObjectDesc<dt::Blob<8>>>(); break;
    case 3: run.template operator()<NamedObjectDesc<dt::Blob<6>>>(); break;
    default: run.template operator()<NamedObjectDesc<dt::Blob<0x8001>>>(); break;
  }
}

}  // namespace desc_fuzz
