#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "netservices/bootp_packet.hpp"

// The maker's controllers: MAC addresses begin 02:6B:3D, the fourth byte tells the model.
constexpr unsigned char ControllerMacPrefix[3] = {0x02, 0x6B, 0x3D};

struct ControllerModel
{
    const char* name;
    // Left to a foreign DHCP server when one answers on the controller's network.
    bool newer;
    // Answered with a bare BOOTP reply, and not kept after an assignment unless remembered.
    bool bootp;
    // Seconds an entry outlives the controller's last request.
    int request_lifetime;
};

// The row of a model code; codes not in the table give the generic row.
const ControllerModel& ModelOf(unsigned char model_code);

// The responder's record of one controller.
struct DhcpEntry
{
    std::string interface_name;
    bool ignored = false;
    // Whole seconds, UTC; not_a_date_time until the controller is heard.
    boost::posix_time::ptime last_seen;
    // The reply prepared for this controller.
    BootpPacket packet;

    std::string ModelName() const { return ModelOf(packet.ModelCode()).name; }
    bool IsNewerModel() const { return ModelOf(packet.ModelCode()).newer; }
    bool IsBootpModel() const { return ModelOf(packet.ModelCode()).bootp; }
    int RequestLifetime() const { return ModelOf(packet.ModelCode()).request_lifetime; }

    // "model, serial, MAC, interface, server id, address", without a line end.
    std::string Format() const;
};

// Turns the entry's packet into the reply for its controller and returns a copy
// to send: a bare BOOTP reply for a BOOTP model, else the DHCP reply with lease,
// the interface's netmask and the end option. The entry keeps its server
// identifier. A plain BOOTP request from a DHCP model gets no option 53 at all:
// type 0 there would be an invalid DHCP message.
BootpPacket MakeReply(DhcpEntry& entry, const std::string& netmask);
