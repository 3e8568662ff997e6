#pragma once

#include "fakes.hpp"

#include <boost/shared_ptr.hpp>

#include <utility>

namespace fuzz
{
    // The fake server core, but requests for the one resource reach it as the
    // registry would send them (the fake itself only records them).
    class RoutingServer : public fakes::FakeServer
    {
    public:
        boost::shared_ptr<Resource> resource;

        int SendRequest(int id, boost::shared_ptr<Request> request) override
        {
            if (!resource || id != resource->Id())
                return -2;
            resource->PostRequest(std::move(request));
            return 0;
        }
    };
}
