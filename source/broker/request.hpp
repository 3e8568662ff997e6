#pragma once

#include "broker/backlog.hpp"

#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <vector>

class Requestor;

// One unit of work queued on a resource: bytes for the controller, link and
// subscription changes, or a line option.
class Request
{
public:
    static constexpr unsigned MaxData = 450;

    enum Action
    {
        NoAction = 0,
        Link = 1,
        Unlink = 2,
        MessagesOn = 3,
        MessagesOff = 4,
        DataRecordsOn = 5,
        DataRecordsOff = 6,
        InterruptsOn = 7,
        InterruptsOff = 8,
        SetOption = 9
    };

    enum Option
    {
        NoOption = 0,
        PciReset = 1,
        BaudRate = 2,
        StopBits = 3
    };

    Request(int action, boost::weak_ptr<Requestor> owner);
    Request(const unsigned char* bytes, unsigned count, boost::weak_ptr<Requestor> owner);
    Request(int option_code, int option_value, boost::weak_ptr<Requestor> owner);

    const unsigned char* Data() const { return data; }
    unsigned Size() const { return size; }

    void PushAction(int code) { actions.push_back(code); }
    int PopAction();

    boost::weak_ptr<Requestor> Owner() const { return owner; }
    int OptionCode() const { return option_code; }
    int OptionValue() const { return option_value; }
    void ClearOption();

    // A data request counts against its client's backlog until it is granted.
    void SetTicket(Backlog::Ticket counted) { ticket = std::move(counted); }
    Backlog::Ticket TakeTicket() { return std::move(ticket); }

private:
    unsigned char data[MaxData];
    std::uint32_t size = 0;
    boost::weak_ptr<Requestor> owner;
    // First in, first out: PopAction reads from next_action on. A vector, unlike
    // a queue, costs no allocation for the data requests that carry no action.
    std::vector<int> actions;
    std::size_t next_action = 0;
    int option_code = 0;
    int option_value = 0;
    Backlog::Ticket ticket;
};
