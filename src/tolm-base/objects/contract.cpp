/*
 * Gives ContractBodyContent its protobuf codec by reusing DataBodyTransform; the specialization
 * has to be declared before any code that would instantiate the general template for this type.
 */
#include "tolm_base/objects/contract.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/standard_objects.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<objects::contract::ContractBodyContent>
    : DataBodyTransform<objects::contract::ContractBodyContent> {};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::contract {

HALVO_PROTOBUF_CONTENT_CODEC(ContractBodyContent)

}  // namespace tolm_base::objects::contract
