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

    // Fixed to int: a code outside the list is still a value, which the resource ignores.
    enum Action : int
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

    enum Option : int
    {
        NoOption = 0,
        PciReset = 1,
        BaudRate = 2,
        StopBits = 3
    };

    Request(Action action, boost::weak_ptr<Requestor> owner);
    Request(const unsigned char* bytes, unsigned count, boost::weak_ptr<Requestor> owner);
    Request(Option option_code, int option_value, boost::weak_ptr<Requestor> owner);

    const unsigned char* Data() const { return data; }
    unsigned Size() const { return size; }

    void PushAction(Action code) { actions.push_back(code); }
    Action PopAction();

    boost::weak_ptr<Requestor> Owner() const { return owner; }
    Option OptionCode() const { return option_code; }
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
    std::vector<Action> actions;
    std::size_t next_action = 0;
    Option option_code = NoOption;
    int option_value = 0;
    Backlog::Ticket ticket;
};
