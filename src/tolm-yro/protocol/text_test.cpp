// Text forms, character for character.
#include "tolm_yro_testing/test_util.h"
#include "tolm_base/objects/object_debug.h"
#include "tolm_yro/protocol/text.h"

namespace tolm_yro::protocol {
namespace {

// Pins the compact form of each package type that has one, plus the masked key text. Ids are
// computed from the test identities, so the expected strings follow them, while everything around
// the ids is spelled out.
TEST(PackageTextTest, DisplayForms) {
  const auto& a = test::secp_identity();
  const auto& b = test::secp_identity2();
  const std::string ia = a.id.to_string(), ib = b.id.to_string();

  SessionData syn;
  syn.stream_pos = 1;
  syn.ack_stream_pos = 2;
  syn.send_time = 3;
  syn.session_id = IncreaseId(4);
  syn.flags = SessionData::kSyn;
  // Copied before the optional parts are set, so full shares positions 1 and 2, send time 3 and
  // session id 4 with syn. Differences between the two expected strings come only from the members
  // set below.
  SessionData full = syn;
  // Two ranges are needed to show that they are joined without a separator.
  full.sack = StreamRanges{{{10, 20}, {30, 40}}};
  full.to_session_id = IncreaseId(9);
  full.syn_info = SessionSynInfo{TempSeq(5), IncreaseId(6), 7};
  full.payload = TailedOwnedData(std::vector<uint8_t>{1, 2});
  // Three low bits set together: the expected text names PackageID, AckPackageID and Syn in table
  // order.
  full.flags = 0x0007;
  SessionData bare = syn;
  // A bit with no entry in the name table, so the expected flags text is empty and only the fixed
  // space remains before the closing brace.
  bare.flags = 0x4000;

  // Left at its defaults to cover the empty case: both optionals print None and the data length is
  // 0.
  Datagram dg;
  SnCall call;
  call.seq = TempSeq(1);
  call.sn_peer_id = a.id;
  call.to_peer_id = b.id;
  call.from_peer_id = a.id;
  // Only this list is set. The reverse_endpoint_array stays absent, so one string covers both the
  // Some([...]) and the None outcome, and the unset peer_info prints false.
  call.active_pn_list = std::vector<DeviceId>{b.id};
  call.payload = SizedOwnedData({1, 2});
  SynProxy proxy;
  proxy.seq = TempSeq(1);
  proxy.to_peer_id = b.id;
  // The expected text holds the id ia, although a whole device is assigned here. The case
  // therefore also checks that the id computed from the desc equals the identity's own id.
  proxy.from_peer_info = a.device;
  // A real key is set so that the expected asterisks are checked against a filled member and not
  // an empty one.
  proxy.mix_key = test::counting_pair(1).mix_key;
  Exchange ex;
  ex.sequence = TempSeq(2);
  ex.to_device_id = b.id;
  ex.from_device_desc = a.device;
  ex.mix_key = test::counting_pair(2).mix_key;
  SynTunnel st;
  st.sequence = TempSeq(3);
  st.to_device_id = b.id;
  st.from_device_desc = a.device;
  TcpSynConnection tsc;
  tsc.sequence = TempSeq(4);
  tsc.to_vport = 80;
  tsc.from_device_desc = a.device;
  TcpAckConnection tac;
  tac.sequence = TempSeq(1);
  tac.to_session_id = IncreaseId(5);

  // Each pair is the produced text, then the expected text; the strings are built while this list
  // is initialized, so all packages must be filled in above it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {display_text(syn),
       "SessionData {pos:1,ack_pos:2,sack=,sendtime:3, session_id:4,to_session_id:None, payload:0, flags:|Syn }"},
      {display_text(full),
       "SessionData {pos:1,ack_pos:2,sack=[pos:10,len:20][pos:30,len:40],sendtime:3, session_id:4,to_session_id:9, "
       "payload:2, flags:|PackageID|AckPackageID|Syn , syn info {sequence:TempSeq(5), from_session_id:6, "
       "to_vport:7}}"},
      {display_text(bare),
       "SessionData {pos:1,ack_pos:2,sack=,sendtime:3, session_id:4,to_session_id:None, payload:0, flags: }"},
      {display_text(dg), "Datagram:{sequence:None, create_time:None, data:0}"},
      {display_text(call), "SnCall:{seq:TempSeq(1), sn_peer_id:" + ia + ", to_peer_id:" + ib + ", from_peer_id:" + ia +
                               ", reverse_endpoint_array:None, active_pn_list:Some([" + ib +
                               "]), peer_info:false, payload:2}"},
      {display_text(proxy), "SynProxy:{sequence:TempSeq(1), to:" + ib + ", from:" + ia + ", mix_key:Ok(\"***\")}"},
      {display_text(ex), "Exchange:{sequence:TempSeq(2), to_device_id:" + ib + ", from_device_desc:" + ia +
                             ", mix_key:***}"},
      {display_text(st), "SynTunnel:{sequence:TempSeq(3), to_device_id:" + ib + ", from_device_desc:" + ia + "}"},
      {display_text(tsc), "TcpSynConnection:{sequence:TempSeq(4),to_vport:80,from_device_id:" + ia +
                              ", reverse_endpoint:None}"},
      {display_text(tac), "TcpAckConnection:{sequence:TempSeq(1),to_session_id:5}"},
      {to_string(test::counting_pair(3)), "enc ***, mix ***"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every pair that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Pins the record form of most package types, mixing set and unset optionals so that both Some and
// None are covered. Members not set here are expected at their defaults, such as result: 0.
TEST(PackageTextTest, RecordForms) {
  const auto& a = test::secp_identity();
  const std::string ia = a.id.to_string();
  Datagram dg;
  dg.to_vport = 1;
  dg.from_vport = 2;
  dg.hop_limit = 3;
  dg.sequence = TempSeq(4);
  dg.piece = std::make_pair(uint8_t{1}, uint8_t{2});
  dg.data = TailedOwnedData(std::vector<uint8_t>{7, 8});
  SessionData sd;
  sd.session_id = IncreaseId(5);
  // Gives the deepest nesting tested here: an optional around a wrapper around a list of records.
  sd.sack = StreamRanges{{{1, 2}}};
  sd.id_part = SessionDataPackageIdPart{IncreaseId(6), 7};
  sd.flags = 2;
  TcpAckConnection tac;
  tac.sequence = TempSeq(1);
  tac.to_session_id = IncreaseId(5);
  tac.to_device_desc = a.device;
  AckProxy ack;
  ack.seq = TempSeq(1);
  ack.to_peer_id = a.id;
  ack.err = HalvoErrorCode::meta(7);
  SnCalled called;
  // Values above 0x9F show that the payload is written as lower-case hex, abcd, and not in
  // decimal.
  called.payload = SizedOwnedData({0xAB, 0xCD});
  called.peer_info = a.device;
  // Taken from the same debug_text that record_text calls, so the cases using it check where the
  // device text lands, not its content. The check after the loop covers how that text begins.
  const std::string dev = tolm_base::debug_text(a.device);
  SnPing ping;
  ping.protocol_version = 1;
  ping.stack_version = 2;
  ping.seq = TempSeq(3);
  ping.sn_peer_id = a.id;
  ping.from_peer_id = a.id;
  ping.send_time = 4;
  SnPingResp pong;
  pong.seq = TempSeq(3);
  pong.sn_peer_id = a.id;
  // Filled by position, so the distinct numbers reveal a mix-up: the expected text must show
  // result 4, send_time 5 and mtu 1400 in that order.
  AckTunnel ackt{1, 2, TempSeq(3), 4, 5, 1400, a.device};
  // SnCalled's ids are left unset, and the text of a default DeviceId is computed instead of
  // spelled out.
  const std::string zero_id = DeviceId().to_string();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {record_text(AckAckTunnel{TempSeq(7)}), "AckAckTunnel { seq: TempSeq(7) }"},
      {record_text(PingTunnel{1, 2, 3}), "PingTunnel { package_id: 1, send_time: 2, recv_data: 3 }"},
      {record_text(PingTunnelResp{1, 2, 3}), "PingTunnelResp { ack_package_id: 1, send_time: 2, recv_data: 3 }"},
      {record_text(TcpAckAckConnection{TempSeq(3), 4}), "TcpAckAckConnection { sequence: TempSeq(3), result: 4 }"},
      {record_text(dg),
       "Datagram { to_vport: 1, from_vport: 2, dest_zone: None, hop_limit: Some(3), sequence: Some(TempSeq(4)), "
       "piece: Some((1, 2)), send_time: None, create_time: None, author_id: None, author: None, inner_type: Data, "
       "data: TailedOwnedData([7, 8]) }"},
      {record_text(sd),
       "SessionData { stream_pos: 0, ack_stream_pos: 0, sack: Some(StreamRanges([StreamRange { pos: 1, length: 2 "
       "}])), session_id: IncreaseId(5), send_time: 0, syn_info: None, to_session_id: None, id_part: "
       "Some(SessionDataPackageIdPart { package_id: IncreaseId(6), total_recv: 7 }), payload: TailedOwnedData([]), "
       "flags: 2 }"},
      {record_text(tac), "TcpAckConnection { sequence: TempSeq(1), to_session_id: IncreaseId(5), result: 0, "
                         "to_device_desc: " + dev + ", payload: TailedOwnedData([]) }"},
      {record_text(ack), "AckProxy { seq: TempSeq(1), to_peer_id: " + ia +
                             ", proxy_endpoint: None, err: Some(MetaError(7)) }"},
      {record_text(SnCalledResp{TempSeq(1), a.id, 0}), "SnCalledResp { seq: TempSeq(1), sn_peer_id: " + ia + ", result: 0 }"},
      {record_text(SnCallResp{TempSeq(1), a.id, 5, std::nullopt}),
       "SnCallResp { seq: TempSeq(1), sn_peer_id: " + ia + ", result: 5, to_peer_info: None }"},
      {record_text(ping), "SnPing { protocol_version: 1, stack_version: 2, seq: TempSeq(3), sn_peer_id: " + ia +
                              ", from_peer_id: Some(" + ia + "), peer_info: None, send_time: 4, contract_id: None, "
                              "receipt: None }"},
      {record_text(pong), "SnPingResp { seq: TempSeq(3), sn_peer_id: " + ia + ", result: 0, peer_info: None, "
                              "end_point_array: [], receipt: None }"},
      {record_text(ackt), "AckTunnel { protocol_version: 1, stack_version: 2, sequence: TempSeq(3), result: 4, "
                              "send_time: 5, mtu: 1400, to_device_desc: " + dev + " }"},
      {record_text(called), "SnCalled { seq: TempSeq(0), sn_peer_id: " + zero_id + ", to_peer_id: " + zero_id +
                                ", reverse_endpoint_array: [], active_pn_list: [], peer_info: " + dev +
                                ", call_seq: TempSeq(0), call_send_time: 0, payload: SizedOwnedData: abcd }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test;
  // on a mismatch it returns npos, and the full text is added to the failure message.
  EXPECT_EQ(dev.rfind("NamedObjectBase { desc: NamedObjectDesc {", 0), 0u) << dev;
}

// First checks the exact text of a box with two record-form packages, then adds an Exchange that
// carries the box's own mix key and searches the new text for traces of the key.
TEST(PackageTextTest, BoxShowsNoKeyMaterial) {
  const auto& a = test::secp_identity();
  const MixAesKey key = test::counting_pair(4);
  PackageBox box(a.id, key);
  Exchange ex;
  ex.to_device_id = a.id;
  ex.from_device_desc = a.device;
  ex.mix_key = key.mix_key;
  box.push(AckAckTunnel{TempSeq(7)}).push(PingTunnel{1, 2, 3});
  // Both packages end in a semicolon, including the one right before the closing brace.
  EXPECT_EQ(to_string(box), "PackageBox:{remote:" + a.id.to_string() +
                                ",key:***,packages:AckAckTunnel { seq: TempSeq(7) };PingTunnel { package_id: 1, "
                                "send_time: 2, recv_data: 3 };}");
  // Added after the exact comparison, since its text holds ids and would lengthen the expected
  // string.
  box.push(ex);
  const std::string text = to_string(box);
  EXPECT_EQ(text.find(key.base_hash().to_string()), std::string::npos);
  // The salt is the current minute, so this hash differs from run to run and has to be computed
  // here.
  EXPECT_EQ(text.find(key.salted_hash(current_unix_minute()).to_string()), std::string::npos);
  // Shows that the Exchange really was printed, with its key masked; without this, the two
  // searches above would also pass if the package were missing from the text.
  EXPECT_NE(text.find("mix_key:***}"), std::string::npos);
}

}  // namespace
}  // namespace tolm_yro::protocol
