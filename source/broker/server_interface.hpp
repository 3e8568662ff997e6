#pragma once

#include "broker/resource_registry.hpp"
#include "broker/shell_services.hpp"

#include <boost/shared_ptr.hpp>

class Requestor;

// What a client connection needs of the server core: the registry and the
// services its shell reaches, and the place to report its own end. `Server`
// implements it; tests put a small fake in its place.
class ServerInterface : public ResourceRegistry, public ShellServices
{
public:
    // Posted by every requestor's close: the server lets go of it.
    virtual void RequestorClosed(boost::shared_ptr<Requestor> requestor) = 0;
};
