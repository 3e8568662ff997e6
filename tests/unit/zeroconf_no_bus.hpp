#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

// Points the discovery client library at a bus that is not there: the address
// the daemon tests use (the bus library reads it once per process), while no
// bus is there, so no callback runs.
class ZeroconfNoBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        had = old != nullptr;
        if (had)
            saved = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
                 ("unix:path=/tmp/korvo-zeroconf-" + std::to_string(::getpid()) + "/bus").c_str(), 1);
    }

    void TearDown() override
    {
        if (had)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    bool had = false;
    std::string saved;
};
