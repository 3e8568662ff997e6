#pragma once

#include <chrono>
#include <functional>

class Server;
struct PublishSettings;

// The server thread's runs of the server core, one after another for as long
// as each ends in a restart. The first run that cannot be set up ends them:
// the broker does not start. A later one (a restart) that cannot be set up or
// torn down for want of memory or descriptors is made again after RetryPause,
// with the settings already loaded: a restart short of memory never ends the
// process.
class ServerRuns
{
public:
    static constexpr std::chrono::seconds RetryPause{1};

    explicit ServerRuns(PublishSettings& settings);
    ServerRuns(const ServerRuns&) = delete;
    ServerRuns& operator=(const ServerRuns&) = delete;

    // Told of each server once it is made, and of nullptr before it goes; on
    // the server thread.
    void SetWatch(std::function<void(Server*)> watch_) { watch = std::move(watch_); }
    // Tests wait their own way.
    void SetPause(std::function<void(std::chrono::milliseconds)> pause_) { pause = std::move(pause_); }

    // The exit status: 0 once a run has stopped; 1 when the first run could
    // not be set up, or a later one for a cause that does not pass (each in
    // one line on standard error).
    int Run();
    // Runs made again after a pause.
    unsigned Retries() const { return retries; }

private:
    // The final state of one run: 0 stop, 1 restart. Throws when it cannot be set up.
    int RunOnce();

    PublishSettings& settings;
    std::function<void(Server*)> watch;
    std::function<void(std::chrono::milliseconds)> pause;
    unsigned retries = 0;
};
