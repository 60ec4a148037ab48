#include "tolm_yro/stream/stream_manager.h"

namespace tolm_yro::stream {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

std::string RemoteSequence::to_string() const {
  return "{id:" + remote.to_string() + ", seq:" + sequence.to_string() + "}";
}

namespace {
HalvoError unbuilt() { return HalvoError(HalvoErrorCode::NotSupport, "stream manager not built"); }
}  // namespace

HalvoResult<void> UnbuiltStreamManager::on_session_data(const Container&, const protocol::SessionData&) {
  return unbuilt();
}
HalvoResult<void> UnbuiltStreamManager::on_tcp_syn_connection(const Container&, const protocol::TcpSynConnection&,
                                                              const interface::AcceptInterface&) {
  return unbuilt();
}
HalvoResult<void> UnbuiltStreamManager::on_tcp_ack_connection(const Container&, const protocol::TcpAckConnection&,
                                                              const interface::AcceptInterface&) {
  return unbuilt();
}
HalvoResult<void> UnbuiltStreamManager::on_udp_tcp_syn_connection(const Container&,
                                                                  const protocol::TcpSynConnection&) {
  return unbuilt();
}

}  // namespace tolm_yro::stream
