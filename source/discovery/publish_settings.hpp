#pragma once

#include "broker/publish_settings.hpp"

// Fills the record from korvo.xml: "server.publish" (false), "server.name"
// (host name + " korvo", cut to fit 63 bytes) and the client port. A stored
// name that is no valid service name is passed over for the default, with
// one line on standard error.
void LoadPublishSettings(PublishSettings* settings);
