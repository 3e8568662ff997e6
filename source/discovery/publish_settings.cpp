#include "discovery/publish_settings.hpp"

#include <string>

#include <boost/asio/ip/host_name.hpp>

#include "broker/config_file.hpp"
#include "broker/locations.hpp"

void LoadPublishSettings(PublishSettings* settings)
{
    ConfigFile config;
    const boost::property_tree::ptree& tree = config.TreeConst();

    boost::system::error_code ec;
    const std::string host = boost::asio::ip::host_name(ec);
    const std::string default_name = ec || host.empty() ? std::string("korvo") : host + " korvo";

    settings->publish = tree.get("server.publish", false);
    settings->name = tree.get("server.name", default_name);
    // The announced port is the one clients are served on.
    settings->port = Locations::ClientPort();
}
