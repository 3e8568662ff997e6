#include "discovery/zeroconf_manager.hpp"

#include "service_publisher.hpp"
#include "service_watcher.hpp"

#include <cstdint>

namespace
{
    const char* const ServiceType = "_korvo";
    const char* const ServiceProtocol = "_tcp";
}

ZeroconfManager::ZeroconfManager(boost::asio::io_context& io_, PublishSettings* settings_)
    : io(io_), settings(settings_)
{
    publisher = std::make_unique<Zeroconf::ServicePublisher>("", ServiceType, ServiceProtocol, 0);
    watcher = std::make_unique<Zeroconf::ServiceWatcher>(ServiceType, ServiceProtocol);
    SetService(std::string(settings->name), settings->port);
    watcher->Browse();
}

// Out of line: the discovery classes are complete only here.
ZeroconfManager::~ZeroconfManager() = default;

void ZeroconfManager::SetService(const std::string& name, int port)
{
    if (!name.empty())
        publisher->SetName(name);
    publisher->SetPort(static_cast<std::uint16_t>(port));
}

void ZeroconfManager::Publish(const std::string& name, int port)
{
    publisher->Republish(name, static_cast<std::uint16_t>(port));
}

void ZeroconfManager::Unpublish()
{
    publisher->Unpublish();
}

std::string ZeroconfManager::ServerInfo(const std::string& name) const
{
    return watcher->ServerInfo(name);
}

std::string ZeroconfManager::Servers() const
{
    return watcher->ServerNames(publisher->Name());
}

std::string ZeroconfManager::Status() const
{
    return publisher->Status();
}
