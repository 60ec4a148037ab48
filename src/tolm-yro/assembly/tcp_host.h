#pragma once
// The stack as its TCP listeners see it.

#include <memory>

#include "tolm_yro/interface/tcp.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_yro::stack {

std::shared_ptr<interface::TcpListenerHost> make_tcp_listener_host(const YroStackRef& stack);

}  // namespace tolm_yro::stack
