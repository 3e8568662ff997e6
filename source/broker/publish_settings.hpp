#pragma once

#include <string>

// How the broker announces itself. The server thread owns one for the whole
// process; every server run and the shell's "publish" work on it in place.
struct PublishSettings
{
    bool publish = false;
    std::string name;
    int port = 0;
};
