#include "discovery/publish_settings.hpp"

#include <string>

#include <boost/asio/ip/host_name.hpp>
#include <boost/optional.hpp>

#include "broker/config_file.hpp"
#include "broker/locations.hpp"
#include "broker/settings_files.hpp"
#include "service_name.hpp"

void LoadPublishSettings(PublishSettings* settings)
{
    ConfigFile config;
    const boost::property_tree::ptree& tree = config.TreeConst();

    boost::system::error_code ec;
    const std::string host = boost::asio::ip::host_name(ec);
    const std::string default_name = Zeroconf::DefaultServiceName(ec ? std::string() : host);

    settings->publish = tree.get("server.publish", false);
    settings->name = default_name;
    if (const boost::optional<std::string> stored = tree.get_optional<std::string>("server.name"))
    {
        // Handed to the bus, a name that is not UTF-8 would abort the broker
        // at every start; the file is left as it is for its owner to mend.
        if (Zeroconf::ValidServiceName(*stored))
            settings->name = *stored;
        else
            SettingsFiles::Say("server.name in " + Locations::SettingsFile("korvo.xml") +
                               " is no usable service name (not UTF-8, or longer than 63 bytes); using \"" +
                               default_name + "\"");
    }
    // The announced port is the one clients are served on.
    settings->port = Locations::ClientPort();
}
