#pragma once

#include <boost/shared_ptr.hpp>

class Request;
class Requestor;

// What client connections and their sessions need of the server core.
// `Server` implements it; tests put a small fake in its place.
class ServerInterface
{
public:
    virtual ~ServerInterface() = default;

    virtual void RequestorClosed(boost::shared_ptr<Requestor> requestor) = 0;
    // 0 when a resource with that id took the request, -2 when there is none.
    virtual int SendRequest(int id, boost::shared_ptr<Request> request) = 0;
    virtual void Stop() = 0;
    virtual void Restart() = 0;
};
