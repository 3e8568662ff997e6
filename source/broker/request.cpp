#include "broker/request.hpp"

#include <algorithm>
#include <cstring>

Request::Request(int action, boost::weak_ptr<Requestor> owner_)
    : owner(std::move(owner_))
{
    actions.push_back(action);
}

Request::Request(const unsigned char* bytes, unsigned count, boost::weak_ptr<Requestor> owner_)
    : size(std::min(count, MaxData)), owner(std::move(owner_))
{
    if (size > 0)
        std::memcpy(data, bytes, size);
}

Request::Request(int code, int value, boost::weak_ptr<Requestor> owner_)
    : owner(std::move(owner_)), option_code(code), option_value(value)
{
    actions.push_back(SetOption);
}

int Request::PopAction()
{
    if (next_action == actions.size())
        return NoAction;
    return actions[next_action++];
}

void Request::ClearOption()
{
    option_code = 0;
    option_value = 0;
}
