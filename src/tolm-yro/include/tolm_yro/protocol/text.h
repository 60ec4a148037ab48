#pragma once
// The text forms of packages and boxes for the transport's log lines: a
// compact display form of some packages' own making, and a record form
// that lists every field by name. A box prints each package in the form its
// type uses inside a box. Key material never shows: a key pair, and the mix
// hash that would find it, print as "***".

#include <string>

#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::protocol {

// "enc ***, mix ***".
std::string to_string(const MixAesKey& key);

// Display forms.
std::string display_text(const Exchange& p);
std::string display_text(const SynTunnel& p);
std::string display_text(const SnCall& p);
std::string display_text(const SynProxy& p);
std::string display_text(const Datagram& p);
std::string display_text(const SessionData& p);
std::string display_text(const TcpSynConnection& p);
std::string display_text(const TcpAckConnection& p);

// Record forms.
std::string record_text(const AckTunnel& p);
std::string record_text(const AckAckTunnel& p);
std::string record_text(const PingTunnel& p);
std::string record_text(const PingTunnelResp& p);
std::string record_text(const SnCallResp& p);
std::string record_text(const SnCalled& p);
std::string record_text(const SnCalledResp& p);
std::string record_text(const SnPing& p);
std::string record_text(const SnPingResp& p);
std::string record_text(const Datagram& p);
std::string record_text(const SessionData& p);
std::string record_text(const TcpSynConnection& p);
std::string record_text(const TcpAckConnection& p);
std::string record_text(const TcpAckAckConnection& p);
std::string record_text(const AckProxy& p);

// The form a package takes inside a box's text.
std::string box_package_text(const DynamicPackage& p);
// "PackageBox:{remote:<id>,key:***,packages:<p1>;<p2>;}".
std::string to_string(const PackageBox& box);

}  // namespace tolm_yro::protocol
