/*
 * Turns protocol packages into strings in two styles. The display_text functions print a compact
 * choice of values with hand-written punctuation, while the record_text functions list named
 * fields in the shape Name { field: value }. Small helpers format single values, and opt, list and
 * record nest their results, so each package is built purely from returned strings with no shared
 * state. For a box, to_string walks the packages in order and box_package_text picks the style by
 * package type. Where a mix key is mentioned, fixed asterisks stand in its place. Tests compare
 * whole strings, so spacing and commas are part of the contract.
 */
#include "tolm_yro/protocol/text.h"

#include <initializer_list>
#include <utility>

#include <fmt/core.h>

#include "tolm_base/objects/object_debug.h"

namespace tolm_yro::protocol {

namespace {

using Field = std::pair<std::string_view, std::string>;

// Name { a: 1, b: 2 }
std::string record(std::string_view name, std::initializer_list<Field> fields) {
  // Field names and the record name are string_views, so callers must pass text that outlives the
  // call; the callers here use literals. The values are finished strings and are inserted without
  // quoting or escaping.
  std::string out(name);
  out += " {";
  // Serves twice: it picks the separator before each field, and if it is still true after the loop
  // the list was empty. No fields give "Name {}", one field gives "Name { a: 1 }".
  bool first = true;
  for (const auto& [n, v] : fields) {
    out += first ? " " : ", ";
    first = false;
    out += n;
    out += ": ";
    out += v;
  }
  out += first ? "}" : " }";
  return out;
}

// An empty optional gives None and form is not called; otherwise form's result is wrapped, so 3
// becomes Some(3). F is deduced, so form must be a lambda or a function with one signature. Member
// functions such as to_string do not fit that call, which is why the one-line wrappers below
// exist.
template <class T, class F>
std::string opt(const std::optional<T>& v, F&& form) {
  if (!v) return "None";
  return "Some(" + form(*v) + ")";
}

// Puts the separator before every element but the first, so nothing trails: {7, 8} with dec gives
// [7, 8] and an empty vector gives []. As in opt, form takes one element and returns its text.
template <class T, class F>
std::string list(const std::vector<T>& v, F&& form) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += form(v[i]);
  }
  return out + "]";
}

// Narrower unsigned fields widen to uint64_t here, so one helper serves bytes, ports, flags and
// timestamps alike.
std::string dec(uint64_t v) { return std::to_string(v); }
std::string seq(TempSeq v) { return v.debug_string(); }
// Keeps the type name around the number, as in IncreaseId(5). The record forms use this one; the
// display forms use bare, which prints just 5, so swapping the two changes the expected text.
std::string sid(IncreaseId v) { return v.debug_string(); }
std::string bare(IncreaseId v) { return std::to_string(v.value()); }
std::string id(const DeviceId& v) { return v.to_string(); }
std::string oid(const ObjectId& v) { return v.to_string(); }
std::string ep(const Endpoint& v) { return v.to_string(); }
std::string device(const Device& d) { return tolm_base::debug_text(d); }
// The id computed from a device's desc; a desc without one prints empty.
std::string desc_id(const Device& d) {
  auto i = tolm_base::device_id(d.desc);
  return i ? i->to_string() : std::string();
}
// Writes every byte in decimal, so {7, 8} becomes TailedOwnedData([7, 8]) and the text grows with
// the payload. The display forms print only the byte count instead.
std::string bytes(const TailedOwnedData& d) {
  return "TailedOwnedData(" + list(d.data, [](uint8_t b) { return dec(b); }) + ")";
}
// Unlike bytes, this writes one run of hex with no brackets or separators: {0xAB, 0xCD} becomes
// "SizedOwnedData: abcd". Empty data leaves just the prefix with its trailing space.
std::string hexbytes(const SizedOwnedData& d) {
  std::string out = "SizedOwnedData: ";
  // The 02 pads each byte to two digits, so 0x0A prints 0a; without it, neighbouring bytes would
  // run together ambiguously.
  for (uint8_t b : d.data) out += fmt::format("{:02x}", b);
  return out;
}
std::string code(const HalvoErrorCode& c) { return c.debug_string(); }

std::string receipt_record(const SnServiceReceipt& r) { return r.debug_string(); }

}  // namespace

// The parameter is unnamed on purpose of the output: the text is constant and does not depend on
// the key.
std::string to_string(const MixAesKey&) { return "enc ***, mix ***"; }

// ---- display forms ------------------------------------------------------------------------

std::string display_text(const Exchange& p) {
  // The from_device_desc label carries only the id computed from the desc, not the whole device.
  // The send time, the signature and the encrypted key are left out of this form.
  return "Exchange:{sequence:" + seq(p.sequence) + ", to_device_id:" + id(p.to_device_id) +
         ", from_device_desc:" + desc_id(p.from_device_desc) + ", mix_key:***}";
}

std::string display_text(const SynTunnel& p) {
  return "SynTunnel:{sequence:" + seq(p.sequence) + ", to_device_id:" + id(p.to_device_id) +
         ", from_device_desc:" + desc_id(p.from_device_desc) + "}";
}

// Shortens the bulky parts: peer_info becomes true or false for present or absent, and payload
// becomes its byte count, so two bytes print payload:2. The two lists keep the difference between
// an absent list, None, and a present but empty one, Some([]).
std::string display_text(const SnCall& p) {
  return "SnCall:{seq:" + seq(p.seq) + ", sn_peer_id:" + id(p.sn_peer_id) + ", to_peer_id:" + id(p.to_peer_id) +
         ", from_peer_id:" + id(p.from_peer_id) +
         ", reverse_endpoint_array:" + opt(p.reverse_endpoint_array, [](const auto& v) { return list(v, ep); }) +
         ", active_pn_list:" + opt(p.active_pn_list, [](const auto& v) { return list(v, id); }) +
         ", peer_info:" + (p.peer_info ? "true" : "false") + ", payload:" + dec(p.payload.data.size()) + "}";
}

// The labels to and from differ from the member names, and from holds the id computed from
// from_peer_info. The mix_key part is a literal, so Ok says nothing about the state of the key.
std::string display_text(const SynProxy& p) {
  return "SynProxy:{sequence:" + seq(p.seq) + ", to:" + id(p.to_peer_id) + ", from:" + desc_id(p.from_peer_info) +
         ", mix_key:Ok(\"***\")}";
}

// Prints just three values, with data as a byte count; record_text for the same type lists the
// ports, routing fields and data bytes as well.
std::string display_text(const Datagram& p) {
  return "Datagram:{sequence:" + opt(p.sequence, seq) + ", create_time:" + opt(p.create_time, dec) +
         ", data:" + dec(p.data.data.size()) + "}";
}

std::string display_text(const SessionData& p) {
  std::string sack;
  if (p.sack) {
    // Ranges are joined with no separator, as in [pos:10,len:20][pos:30,len:40]. An absent sack
    // and one without ranges both leave nothing after "sack=".
    for (const auto& r : p.sack->ranges) sack += fmt::format("[pos:{},len:{}]", r.pos, r.length);
  }
  std::string flags;
  // Table order decides the order of the printed names. Each name brings its own leading bar, so
  // the flags text starts with one whenever any named bit is set.
  static constexpr std::pair<uint16_t, std::string_view> kNames[] = {
      {SessionData::kPackageId, "|PackageID"}, {SessionData::kAckPackageId, "|AckPackageID"},
      {SessionData::kSyn, "|Syn"},             {SessionData::kAck, "|Ack"},
      {SessionData::kFin, "|Fin"},             {SessionData::kFinAck, "|FinAck"},
      {SessionData::kReset, "|Reset"},         {SessionData::kPing, "|Ping"},
  };
  for (const auto& [bit, name] : kNames) {
    // Bits outside the table are dropped silently: 0x4000 alone prints no name. The record form
    // prints the raw number, so it keeps such bits.
    if ((p.flags & bit) != 0) flags += name;
  }
  std::string syn;
  // Depends on the optional and not on the kSyn bit, so the Syn name can appear without this
  // section. The leading comma belongs here because the section is the last part and may be
  // missing.
  if (p.syn_info) {
    syn = ", syn info {sequence:" + seq(p.syn_info->sequence) +
          ", from_session_id:" + bare(p.syn_info->from_session_id) + ", to_vport:" + dec(p.syn_info->to_vport) + "}";
  }
  // A space always follows the flags, with or without syn info, which gives "flags:|Syn }" or
  // "flags:|Syn , syn info {...}}". The ids go through bare, so to_session_id prints 9 or None
  // with no Some around it.
  return "SessionData {pos:" + dec(p.stream_pos) + ",ack_pos:" + dec(p.ack_stream_pos) + ",sack=" + sack +
         ",sendtime:" + dec(p.send_time) + ", session_id:" + bare(p.session_id) +
         ",to_session_id:" + (p.to_session_id ? bare(*p.to_session_id) : std::string("None")) +
         ", payload:" + dec(p.payload.data.size()) + ", flags:" + flags + " " + syn + "}";
}

std::string display_text(const TcpSynConnection& p) {
  return "TcpSynConnection:{sequence:" + seq(p.sequence) + ",to_vport:" + dec(p.to_vport) +
         ",from_device_id:" + desc_id(p.from_device_desc) +
         ", reverse_endpoint:" + opt(p.reverse_endpoint, [](const auto& v) { return list(v, ep); }) + "}";
}

std::string display_text(const TcpAckConnection& p) {
  return "TcpAckConnection:{sequence:" + seq(p.sequence) + ",to_session_id:" + bare(p.to_session_id) + "}";
}

// ---- record forms -------------------------------------------------------------------------

std::string record_text(const AckTunnel& p) {
  // Prints the complete device through debug_text, where the display forms reduce a device to its
  // id.
  return record("AckTunnel", {{"protocol_version", dec(p.protocol_version)},
                              {"stack_version", dec(p.stack_version)},
                              {"sequence", seq(p.sequence)},
                              {"result", dec(p.result)},
                              {"send_time", dec(p.send_time)},
                              {"mtu", dec(p.mtu)},
                              {"to_device_desc", device(p.to_device_desc)}});
}

std::string record_text(const AckAckTunnel& p) { return record("AckAckTunnel", {{"seq", seq(p.seq)}}); }

std::string record_text(const PingTunnel& p) {
  return record("PingTunnel",
                {{"package_id", dec(p.package_id)}, {"send_time", dec(p.send_time)}, {"recv_data", dec(p.recv_data)}});
}

std::string record_text(const PingTunnelResp& p) {
  return record("PingTunnelResp", {{"ack_package_id", dec(p.ack_package_id)},
                                   {"send_time", dec(p.send_time)},
                                   {"recv_data", dec(p.recv_data)}});
}

std::string record_text(const SnCallResp& p) {
  return record("SnCallResp", {{"seq", seq(p.seq)},
                               {"sn_peer_id", id(p.sn_peer_id)},
                               {"result", dec(p.result)},
                               {"to_peer_info", opt(p.to_peer_info, device)}});
}

std::string record_text(const SnCalled& p) {
  return record("SnCalled", {{"seq", seq(p.seq)},
                             {"sn_peer_id", id(p.sn_peer_id)},
                             {"to_peer_id", id(p.to_peer_id)},
                             {"reverse_endpoint_array", list(p.reverse_endpoint_array, ep)},
                             {"active_pn_list", list(p.active_pn_list, id)},
                             {"peer_info", device(p.peer_info)},
                             {"call_seq", seq(p.call_seq)},
                             {"call_send_time", dec(p.call_send_time)},
                             {"payload", hexbytes(p.payload)}});
}

std::string record_text(const SnCalledResp& p) {
  return record("SnCalledResp", {{"seq", seq(p.seq)}, {"sn_peer_id", id(p.sn_peer_id)}, {"result", dec(p.result)}});
}

std::string record_text(const SnPing& p) {
  return record("SnPing", {{"protocol_version", dec(p.protocol_version)},
                           {"stack_version", dec(p.stack_version)},
                           {"seq", seq(p.seq)},
                           {"sn_peer_id", id(p.sn_peer_id)},
                           {"from_peer_id", opt(p.from_peer_id, id)},
                           {"peer_info", opt(p.peer_info, device)},
                           {"send_time", dec(p.send_time)},
                           {"contract_id", opt(p.contract_id, oid)},
                           {"receipt", opt(p.receipt, [](const ReceiptWithSignature& r) {
                              // Built by hand because the receipt and its signature print as two
                              // unnamed parts in parentheses, not as named fields.
                              return "ReceiptWithSignature(" + receipt_record(r.receipt) + ", " +
                                     tolm_base::debug_text(r.signature) + ")";
                            })}});
}

std::string record_text(const SnPingResp& p) {
  return record("SnPingResp", {{"seq", seq(p.seq)},
                               {"sn_peer_id", id(p.sn_peer_id)},
                               {"result", dec(p.result)},
                               {"peer_info", opt(p.peer_info, device)},
                               {"end_point_array", list(p.end_point_array, ep)},
                               {"receipt", opt(p.receipt, receipt_record)}});
}

std::string record_text(const Datagram& p) {
  // The inner_type value is fixed text and is not read from the package. A present piece prints as
  // a pair inside Some, so 1 and 2 give Some((1, 2)); fmt writes uint8_t values as numbers.
  return record("Datagram",
                {{"to_vport", dec(p.to_vport)},
                 {"from_vport", dec(p.from_vport)},
                 {"dest_zone", opt(p.dest_zone, dec)},
                 {"hop_limit", opt(p.hop_limit, [](uint8_t v) { return dec(v); })},
                 {"sequence", opt(p.sequence, seq)},
                 {"piece", opt(p.piece, [](const auto& v) { return fmt::format("({}, {})", v.first, v.second); })},
                 {"send_time", opt(p.send_time, dec)},
                 {"create_time", opt(p.create_time, dec)},
                 {"author_id", opt(p.author_id, id)},
                 {"author", opt(p.author, device)},
                 {"inner_type", "Data"},
                 {"data", bytes(p.data)}});
}

std::string record_text(const SessionData& p) {
  // Kept as a local lambda so it can be handed to list, which calls it once per range and yields
  // StreamRanges([StreamRange { pos: 1, length: 2 }]).
  auto range = [](const StreamRange& r) { return record("StreamRange", {{"pos", dec(r.pos)}, {"length", dec(r.length)}}); };
  return record(
      "SessionData",
      {{"stream_pos", dec(p.stream_pos)},
       {"ack_stream_pos", dec(p.ack_stream_pos)},
       {"sack", opt(p.sack, [&](const StreamRanges& s) { return "StreamRanges(" + list(s.ranges, range) + ")"; })},
       {"session_id", sid(p.session_id)},
       {"send_time", dec(p.send_time)},
       {"syn_info", opt(p.syn_info,
                        [](const SessionSynInfo& s) {
                          // Ids go through sid here, so from_session_id prints with its type name,
                          // while display_text prints the number alone for the same member.
                          return record("SessionSynInfo", {{"sequence", seq(s.sequence)},
                                                           {"from_session_id", sid(s.from_session_id)},
                                                           {"to_vport", dec(s.to_vport)}});
                        })},
       {"to_session_id", opt(p.to_session_id, sid)},
       {"id_part", opt(p.id_part,
                       [](const SessionDataPackageIdPart& i) {
                         return record("SessionDataPackageIdPart",
                                       {{"package_id", sid(i.package_id)}, {"total_recv", dec(i.total_recv)}});
                       })},
       {"payload", bytes(p.payload)},
       {"flags", dec(p.flags)}});
}

std::string record_text(const TcpSynConnection& p) {
  return record("TcpSynConnection",
                {{"sequence", seq(p.sequence)},
                 {"result", dec(p.result)},
                 {"to_vport", dec(p.to_vport)},
                 {"from_session_id", sid(p.from_session_id)},
                 {"to_device_id", id(p.to_device_id)},
                 {"from_device_desc", device(p.from_device_desc)},
                 {"reverse_endpoint", opt(p.reverse_endpoint, [](const auto& v) { return list(v, ep); })},
                 {"payload", bytes(p.payload)}});
}

std::string record_text(const TcpAckConnection& p) {
  return record("TcpAckConnection", {{"sequence", seq(p.sequence)},
                                     {"to_session_id", sid(p.to_session_id)},
                                     {"result", dec(p.result)},
                                     {"to_device_desc", device(p.to_device_desc)},
                                     {"payload", bytes(p.payload)}});
}

std::string record_text(const TcpAckAckConnection& p) {
  return record("TcpAckAckConnection", {{"sequence", seq(p.sequence)}, {"result", dec(p.result)}});
}

std::string record_text(const AckProxy& p) {
  return record("AckProxy", {{"seq", seq(p.seq)},
                             {"to_peer_id", id(p.to_peer_id)},
                             {"proxy_endpoint", opt(p.proxy_endpoint, ep)},
                             {"err", opt(p.err, code)}});
}

// ---- boxes ------------------------------------------------------------------------------

std::string box_package_text(const DynamicPackage& p) {
  // The lambda is instantiated for each type the variant can hold, so a new package type needs a
  // matching record_text, or a place in the list below with a display_text, before this compiles.
  return std::visit(
      [](const auto& pkg) -> std::string {
        using P = std::decay_t<decltype(pkg)>;
        // Must be if constexpr: the branch not taken is discarded, so these four types need no
        // record_text. Types that have both forms, such as Datagram and SessionData, print their
        // record form inside a box.
        if constexpr (std::is_same_v<P, Exchange> || std::is_same_v<P, SynTunnel> || std::is_same_v<P, SnCall> ||
                      std::is_same_v<P, SynProxy>) {
          return display_text(pkg);
        } else {
          return record_text(pkg);
        }
      },
      p.variant());
}

std::string to_string(const PackageBox& box) {
  std::string out = "PackageBox:{remote:" + box.remote.to_string() + ",key:***,packages:";
  // Packages appear in stored order and each is closed by a semicolon, the last one too. A box
  // without packages ends in "packages:}".
  for (const auto& p : box.packages) {
    out += box_package_text(p);
    out += ";";
  }
  return out + "}";
}

}  // namespace tolm_yro::protocol
