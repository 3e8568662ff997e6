#pragma once

#include "avahi_client_keeper.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Zeroconf
{
    // Announces one DNS-SD service instance as three raw records (SRV, TXT,
    // PTR) in an entry group of an Avahi client of its own. The library calls
    // back on the poll's one thread with the poll's lock held; every public
    // operation takes that lock, so it must not be called from a callback or
    // from a handler of a signal. Its calls may wait for the daemon: keep
    // them off threads that serve anyone else.
    class ServicePublisher
    {
    public:
        ServicePublisher(const std::string& name, const std::string& type, const std::string& protocol,
                         std::uint16_t port, Retry retry = {});
        ~ServicePublisher();

        ServicePublisher(const ServicePublisher&) = delete;
        ServicePublisher& operator=(const ServicePublisher&) = delete;

        // Sets name and port, rebuilds the full name and publishes.
        void Republish(const std::string& name, std::uint16_t port);
        void Publish();
        void Unpublish();
        // name + ", " + "true" while the service is established, else "false".
        std::string Status() const;

        std::string Name() const;
        // Take effect at the next Republish; the full name is not rebuilt here.
        void SetName(const std::string& name);
        void SetPort(std::uint16_t port);

        static std::string FullName(const std::string& name, const std::string& type, const std::string& protocol);
        static std::vector<std::uint8_t> SrvRdata(const std::string& host, std::uint16_t port);
        static std::vector<std::uint8_t> PtrRdata(const std::string& name, const std::string& type,
                                                  const std::string& protocol);

        // (code, text) failure reports; emitted with the poll's lock held.
        boost::signals2::signal<void(int, const std::string&)> error;
        // (name, established) whenever either of them changed, in order;
        // emitted with the poll's lock held.
        boost::signals2::signal<void(const std::string&, bool)> changed;

    private:
        void PublishLocked();
        void UnpublishLocked();
        int AddSrvRecord();
        int AddTxtRecord();
        int AddPtrRecord();
        void TakeAlternativeName();
        bool Carried() const;
        void Fail();
        bool FailIfUnreachable(int code);
        void Cleanup();
        void Report(int code, const std::string& text);
        void Notify();

        static void entry_group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* publisher);
        static void client_callback(AvahiClient* client, AvahiClientState state, void* publisher);

        std::string name;
        std::string type;
        std::string protocol;
        std::uint16_t port;
        std::string full_name;
        bool established = false;
        bool publish_pending = false;
        // Asked to publish and not withdrawn since: a new client publishes again.
        bool wanted = false;
        // What `changed` told last.
        std::string told_name;
        bool told_established = false;
        // Belongs to the keeper's current client; gone with it.
        AvahiEntryGroup* group = nullptr;
        // Brings a new client after the daemon or the bus went away (or was
        // never there), so that a later daemon still gets the service.
        AvahiClientKeeper keeper;
    };
}
