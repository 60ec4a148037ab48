#pragma once
// The state a stream-connect action reports; texts are the names. The
// stream layer and the builders share it.

#include <cstdint>
#include <string_view>

namespace tolm_yro::tunnel::builder {

enum class ConnectStreamState : uint8_t { Connecting1 = 0, PreEstablish = 1, Connecting2 = 2, Establish = 3, Closed = 4 };
std::string_view to_string(ConnectStreamState s);

}  // namespace tolm_yro::tunnel::builder
