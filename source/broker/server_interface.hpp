#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <string>

struct OpenRequest;
class Request;
class PingCounter;
class Requestor;
class Resource;
struct PublishSettings;

// What client connections and their sessions need of the server core.
// `Server` implements it; tests put a small fake in its place.
class ServerInterface
{
public:
    virtual ~ServerInterface() = default;

    virtual void RequestorClosed(boost::shared_ptr<Requestor> requestor) = 0;

    // The resource registry.
    // 0 when a resource with that id took the request, -2 when there is none.
    virtual int SendRequest(int id, boost::shared_ptr<Request> request) = 0;
    // Takes ownership of the request. Throws a std::exception with the reason
    // when no further resource may be opened.
    virtual void OpenResource(OpenRequest* request) = 0;
    virtual void CloseResource(int id) = 0;
    virtual void CloseAllResources() = 0;
    virtual std::string ResourceList(bool verbose) = 0;
    // Throws a std::exception when no registered resource qualifies.
    virtual int FindResource(const std::string& name, const std::string& protocol) = 0;
    virtual std::string DeviceLists() = 0;
    // Every resource reports the end of its open here, once.
    virtual void ResourceOpened(boost::shared_ptr<Resource> resource, boost::system::error_code error) = 0;

    virtual void Stop() = 0;
    virtual void Restart() = 0;

    // The services behind the shell's service commands.
    virtual void DhcpListen(int ms) = 0;
    virtual int DhcpTimeout() = 0;
    virtual std::string DhcpStatus() = 0;
    virtual void SetDhcpRemember(bool remember) = 0;
    virtual bool DhcpRemember() = 0;
    virtual void DhcpAssign(const std::string& mac, const std::string& ip) = 0;
    virtual void SearchResources() = 0;
    virtual std::string ZeroconfServerInfo(const std::string& name) = 0;
    virtual std::string ZeroconfServers() = 0;
    virtual std::string ZeroconfStatus() = 0;
    virtual void ApplySettings(const PublishSettings& settings) = 0;
    virtual std::string ClientAddresses() const = 0;
    // The pings running in this server.
    virtual PingCounter& Pings() = 0;
};
