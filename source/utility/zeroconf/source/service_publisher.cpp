#include "service_publisher.hpp"

#include "service_name.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <utility>

namespace Zeroconf
{
    namespace
    {
        // Other groups of the same daemon holding "name", "name #2", ...
        constexpr int MaxLocalRenames = 32;

        void AppendLabel(std::vector<std::uint8_t>& bytes, const std::string& label)
        {
            bytes.push_back(static_cast<std::uint8_t>(label.size()));
            bytes.insert(bytes.end(), label.begin(), label.end());
        }
    }

    ServicePublisher::ServicePublisher(const std::string& name_, const std::string& type_,
                                       const std::string& protocol_, std::uint16_t port_, Retry retry)
        : name(name_), type(type_), protocol(protocol_), port(port_), full_name(FullName(name_, type_, protocol_)),
          told_name(name_),
          keeper({[this](AvahiClient* client, AvahiClientState state) { client_callback(client, state, this); },
                  [this](int code) { Report(1007, "Failed to create client: " + ErrorText(code) + "\n"); },
                  // The group went with the failed client; the new client
                  // publishes again what was asked for.
                  [this] {
                      group = nullptr;
                      established = false;
                      if (wanted)
                          publish_pending = true;
                      Notify();
                  }},
                 std::move(retry))
    {
        // Callbacks may already run in here, on this thread; nothing is
        // pending yet, so none of them publishes.
        if (!keeper.Start())
            Report(1006, "Failed to create threaded poll object.\n");
    }

    ServicePublisher::~ServicePublisher()
    {
        {
            AvahiClientKeeper::Lock lock(keeper);
            if (established)
                UnpublishLocked();
        }
        Cleanup();
    }

    void ServicePublisher::Republish(const std::string& name_, std::uint16_t port_)
    {
        AvahiClientKeeper::Lock lock(keeper);
        name = name_;
        port = port_;
        full_name = FullName(name, type, protocol);
        wanted = true;
        PublishLocked();
        Notify();
    }

    void ServicePublisher::Publish()
    {
        AvahiClientKeeper::Lock lock(keeper);
        wanted = true;
        PublishLocked();
        Notify();
    }

    void ServicePublisher::Unpublish()
    {
        AvahiClientKeeper::Lock lock(keeper);
        wanted = false;
        publish_pending = false;
        UnpublishLocked();
        Notify();
    }

    std::string ServicePublisher::Status() const
    {
        AvahiClientKeeper::Lock lock(keeper);
        return name + ", " + (established ? "true" : "false");
    }

    std::string ServicePublisher::Name() const
    {
        AvahiClientKeeper::Lock lock(keeper);
        return name;
    }

    void ServicePublisher::SetName(const std::string& name_)
    {
        AvahiClientKeeper::Lock lock(keeper);
        name = name_;
        Notify();
    }

    void ServicePublisher::SetPort(std::uint16_t port_)
    {
        AvahiClientKeeper::Lock lock(keeper);
        port = port_;
    }

    std::string ServicePublisher::FullName(const std::string& name, const std::string& type,
                                           const std::string& protocol)
    {
        return name + "." + type + "." + protocol + ".local";
    }

    std::vector<std::uint8_t> ServicePublisher::SrvRdata(const std::string& host, std::uint16_t port)
    {
        std::vector<std::uint8_t> bytes = {0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8),
                                           static_cast<std::uint8_t>(port & 0xff)};
        AppendLabel(bytes, host);
        AppendLabel(bytes, "local");
        bytes.push_back(0);
        return bytes;
    }

    std::vector<std::uint8_t> ServicePublisher::PtrRdata(const std::string& name, const std::string& type,
                                                         const std::string& protocol)
    {
        std::vector<std::uint8_t> bytes;
        AppendLabel(bytes, name);
        AppendLabel(bytes, type);
        AppendLabel(bytes, protocol);
        AppendLabel(bytes, "local");
        bytes.push_back(0);
        return bytes;
    }

    // Runs with the poll's lock held, or before the poll's thread started.
    void ServicePublisher::PublishLocked()
    {
        if (established)
            UnpublishLocked();
        established = false;

        // The bus library aborts the process on a string that is not UTF-8,
        // and an instance name is one DNS label.
        if (!Carried())
        {
            publish_pending = false;
            Report(1017, "Invalid service name: not UTF-8, or longer than 63 bytes\n");
            return;
        }

        AvahiClient* client = keeper.Client();
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
        {
            publish_pending = true;
            return;
        }

        if (!group)
        {
            group = avahi_entry_group_new(client, entry_group_callback, this);
            if (!group)
            {
                Report(1009, "avahi_entry_group_new() failed: " + ErrorText(avahi_client_errno(client)) + "\n");
                publish_pending = true;
                Fail();
                return;
            }
        }

        // Committed records not yet established: their outcome is on its way.
        const int empty = avahi_entry_group_is_empty(group);
        if (empty == 0 || FailIfUnreachable(empty))
            return;

        // Another group of the same daemon that holds the name refuses the
        // unique records at once, without a collision state of our group.
        for (int renames = 0;; ++renames)
        {
            const int srv = AddSrvRecord();
            if (FailIfUnreachable(srv))
                return;
            const int txt = AddTxtRecord();
            if (FailIfUnreachable(txt))
                return;
            if ((srv != AVAHI_ERR_COLLISION && txt != AVAHI_ERR_COLLISION) || renames == MaxLocalRenames)
                break;
            if (FailIfUnreachable(avahi_entry_group_reset(group)))
                return;
            TakeAlternativeName();
        }
        if (FailIfUnreachable(AddPtrRecord()))
            return;

        const int result = avahi_entry_group_commit(group);
        if (result < 0)
        {
            Report(1010, "Failed to commit entry group: " + ErrorText(result) + "\n");
            publish_pending = true;
            Fail();
        }
    }

    void ServicePublisher::UnpublishLocked()
    {
        established = false;
        if (!group)
            return;
        // The update would name the instance to the bus: left out for a name
        // the bus cannot carry; the reset withdraws the records all the same.
        if (!Carried())
        {
            FailIfUnreachable(avahi_entry_group_reset(group));
            return;
        }
        const std::string service_type = type + "." + protocol;
        const int updated = avahi_entry_group_update_service_txt(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(), service_type.c_str(),
            nullptr, "running=false", static_cast<const char*>(nullptr));
        // A daemon that does not answer would take every later call's time
        // too; a new client starts clean, and the old one's records go with it.
        if (FailIfUnreachable(updated))
            return;
        FailIfUnreachable(avahi_entry_group_reset(group));
    }

    // SRV and TXT are unique, as in DNS-SD: the daemon probes for them, so a
    // second server of the same name is found and one of them renamed instead
    // of one hiding the other.
    int ServicePublisher::AddSrvRecord()
    {
        const char* host = avahi_client_get_host_name(keeper.Client());
        const std::vector<std::uint8_t> rdata = SrvRdata(host ? host : "", port);
        const int result = avahi_entry_group_add_record(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AVAHI_PUBLISH_UNIQUE, full_name.c_str(), AVAHI_DNS_CLASS_IN,
                                                        AVAHI_DNS_TYPE_SRV, 120, rdata.data(), rdata.size());
        if (result != 0)
            Report(1013, "Error creating SRV record, avahi error code: " + std::to_string(result));
        return result;
    }

    int ServicePublisher::AddTxtRecord()
    {
        static const std::uint8_t rdata[] = {0};
        const int result = avahi_entry_group_add_record(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AVAHI_PUBLISH_UNIQUE, full_name.c_str(), AVAHI_DNS_CLASS_IN,
                                                        AVAHI_DNS_TYPE_TXT, 120, rdata, sizeof rdata);
        if (result != 0)
            Report(1012, "Error creating TXT record, avahi error code: " + std::to_string(result));
        return result;
    }

    int ServicePublisher::AddPtrRecord()
    {
        const std::string owner = type + "." + protocol + ".local";
        const std::vector<std::uint8_t> rdata = PtrRdata(name, type, protocol);
        const int result = avahi_entry_group_add_record(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), owner.c_str(), AVAHI_DNS_CLASS_IN,
                                                        AVAHI_DNS_TYPE_PTR, 4500, rdata.data(), rdata.size());
        if (result != 0)
            Report(1011, "Error creating PTR record, avahi error code: " + std::to_string(result));
        return result;
    }

    void ServicePublisher::TakeAlternativeName()
    {
        // None when the library ran short of memory: the name stays.
        if (char* alternative = avahi_alternative_service_name(name.c_str()))
        {
            std::string taken = alternative;
            avahi_free(alternative);
            if (ValidServiceName(taken))
                name = std::move(taken);
        }
        full_name = FullName(name, type, protocol);
    }

    // Every text of the service that reaches the bus.
    bool ServicePublisher::Carried() const
    {
        return ValidServiceName(name) && IsUtf8(type) && IsUtf8(protocol);
    }

    // The client can no longer serve: a new one replaces it later. Releasing
    // it waits for the keeper's timer, outside any of its callbacks.
    void ServicePublisher::Fail()
    {
        // A withdrawn service stays withdrawn under the new client.
        if (wanted)
            publish_pending = true;
        established = false;
        keeper.ReplaceClient();
    }

    // A call that got no answer: the client goes, whatever it was doing.
    bool ServicePublisher::FailIfUnreachable(int code)
    {
        if (!Unreachable(code))
            return false;
        Report(1015, "Client failure: " + ErrorText(code) + "\n");
        Fail();
        return true;
    }

    void ServicePublisher::Cleanup()
    {
        keeper.Stop();
        group = nullptr;
    }

    void ServicePublisher::Report(int code, const std::string& text)
    {
        error(code, text);
    }

    // With the lock held: every change of name or state is told once, in order.
    void ServicePublisher::Notify()
    {
        if (name == told_name && established == told_established)
            return;
        told_name = name;
        told_established = established;
        changed(name, established);
    }

    void ServicePublisher::entry_group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* user)
    {
        auto* self = static_cast<ServicePublisher*>(user);
        // Also called inside avahi_entry_group_new, before it returns.
        self->group = group;
        switch (state)
        {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->established = true;
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->TakeAlternativeName();
            self->PublishLocked();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->Report(1014, "Entry group failure: " +
                                   ErrorText(avahi_client_errno(avahi_entry_group_get_client(group))) + "\n");
            self->Fail();
            break;
        default:
            break;
        }
        self->Notify();
    }

    void ServicePublisher::client_callback(AvahiClient* client, AvahiClientState state, void* user)
    {
        auto* self = static_cast<ServicePublisher*>(user);
        switch (state)
        {
        case AVAHI_CLIENT_S_RUNNING:
            if (self->publish_pending)
            {
                // Cleared first: a failing Publish sets it again.
                self->publish_pending = false;
                self->PublishLocked();
            }
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            if (self->group)
            {
                self->publish_pending = self->publish_pending || self->wanted;
                self->established = false;
                self->FailIfUnreachable(avahi_entry_group_reset(self->group));
            }
            self->Report(1016, "There was a collision with the host name");
            break;
        case AVAHI_CLIENT_FAILURE:
            // May run on the constructing thread: never quit the poll here,
            // that aborts off the poll's own thread.
            self->Report(1015, "Client failure: " + ErrorText(avahi_client_errno(client)) + "\n");
            self->Fail();
            break;
        default:
            break;
        }
        self->Notify();
    }
}
