#pragma once
// The stack as its UDP interfaces see it.

#include <memory>

#include "tolm_yro/interface/udp.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::stack {

std::shared_ptr<interface::UdpStackHooks> make_udp_stack_hooks(const YroStackRef& stack);

}  // namespace tolm_yro::stack
