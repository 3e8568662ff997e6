#pragma once

#include "broker/publish_settings.hpp"

// Fills the record from korvo.xml: "server.publish" (false), "server.name"
// (host name + " korvo") and the client port.
void LoadPublishSettings(PublishSettings* settings);
