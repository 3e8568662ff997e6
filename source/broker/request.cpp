/*
 * Builds the three kinds of request: an action, a copy of at most MaxData data bytes, or an option
 * carried by a SetOption action. Queued actions are handed out in order.
 */
#include "broker/request.hpp"

#include <algorithm>
#include <cstring>

Request::Request(Action action, boost::weak_ptr<Requestor> owner_)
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

Request::Request(Option code, int value, boost::weak_ptr<Requestor> owner_)
    : owner(std::move(owner_)), option_code(code), option_value(value)
{
    actions.push_back(SetOption);
}

Request::Action Request::PopAction()
{
    // Actions read are not removed, so once all have been read, every further call returns
    // NoAction.
    if (next_action == actions.size())
        return NoAction;
    return actions[next_action++];
}

void Request::ClearOption()
{
    option_code = NoOption;
    option_value = 0;
}
