#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <string>

struct OpenRequest;
class Request;
class Resource;

// The server's registry of open controllers: what the resources report to it
// and what a client's session asks of it. `Server` implements it; tests put a
// small fake in its place.
class ResourceRegistry
{
public:
    virtual ~ResourceRegistry() = default;

    // 0 when a resource with that id took the request, -2 when there is none.
    virtual int SendRequest(int id, boost::shared_ptr<Request> request) = 0;
    // Takes ownership of the request. Throws a std::exception with the reason
    // when no further resource may be opened.
    virtual void OpenResource(OpenRequest* request) = 0;
    // Every resource reports the end of its open here, once.
    virtual void ResourceOpened(boost::shared_ptr<Resource> resource, boost::system::error_code error) = 0;
    virtual void CloseResource(int id) = 0;
    virtual void CloseAllResources() = 0;
    virtual std::string ResourceList(bool verbose) = 0;
    // Throws a std::exception when no registered resource qualifies.
    virtual int FindResource(const std::string& name, const std::string& protocol) = 0;
    // A resource's failure (most likely no memory) left part of its work
    // undone, a read or a write not made again: the server's check makes it.
    virtual void HandlerFailed() {}
};
