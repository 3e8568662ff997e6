#pragma once

#include <string>

class PingCounter;
struct PublishSettings;

// The broker's services that the shell's commands reach: run control, the
// DHCP/BOOTP responder, the hardware search, service discovery, the pings and
// the list of clients. `Server` implements it; tests put a small fake in its place.
class ShellServices
{
public:
    virtual ~ShellServices() = default;

    // End the server's loop: the process stops, or the server runs anew.
    virtual void Stop() = 0;
    virtual void Restart() = 0;

    virtual void DhcpListen(int ms) = 0;
    virtual int DhcpTimeout() = 0;
    virtual std::string DhcpStatus() = 0;
    virtual void SetDhcpRemember(bool remember) = 0;
    virtual bool DhcpRemember() = 0;
    virtual void DhcpAssign(const std::string& mac, const std::string& ip) = 0;

    // Starts a search and returns at once; DeviceLists gives what the last ones found.
    virtual void SearchResources() = 0;
    virtual std::string DeviceLists() = 0;

    virtual std::string ZeroconfServerInfo(const std::string& name) = 0;
    virtual std::string ZeroconfServers() = 0;
    virtual std::string ZeroconfStatus() = 0;
    // Takes the settings and restarts the server.
    virtual void ApplySettings(const PublishSettings& settings) = 0;

    virtual std::string ClientAddresses() const = 0;
    // The pings running in this server.
    virtual PingCounter& Pings() = 0;
};
