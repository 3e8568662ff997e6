/*
 * Runs the broker until it stops. Each run builds a fresh Server and runs it; a restart builds
 * another. An error on the first run, or any error that IsShortage rejects, is reported and ends
 * everything with 1. A shortage on a later run is reported and retried after RetryPause. An
 * optional watch sees each live server, then null before it is destroyed.
 */
#include "broker/server_runs.hpp"

#include "broker/server.hpp"
#include "broker/settings_files.hpp"
#include "broker/shortage_error.hpp"

#include <memory>
#include <string>
#include <thread>

ServerRuns::ServerRuns(PublishSettings& settings_)
    : settings(settings_), pause([](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); })
{
}

int ServerRuns::Run()
{
    // first is true only for the initial run; later passes are restarts.
    for (bool first = true;; first = false)
    {
        int state = Server::StateStop;
        for (;;)
        {
            try
            {
                state = RunOnce();
                break;
            }
            catch (const std::exception& error)
            {
                if (first || !IsShortage(error))
                {
                    SettingsFiles::Say(error.what());
                    return 1;
                }
                // Building the message can itself throw, so it falls back to fixed text.
                try
                {
                    SettingsFiles::Say(std::string("cannot restart just now: ") + error.what() +
                                       "; trying again in " + std::to_string(RetryPause.count()) + " s");
                }
                catch (const std::exception&)
                {
                    SettingsFiles::Say("cannot restart just now; trying again");
                }
            }
            // Reached only after a caught failure, since success breaks out first.
            ++retries;
            pause(RetryPause);
        }
        if (state != Server::StateRestart)
            return 0;
    }
}

int ServerRuns::RunOnce()
{
    // Whatever the run leaves behind goes with the server: its loop, every
    // socket and timer on it, and what their handlers hold.
    const std::unique_ptr<Server> server = std::make_unique<Server>();
    // watched is declared after server, so its destructor reports null before the server is
    // destroyed, even when Run throws.
    struct Watched
    {
        const std::function<void(Server*)>& watch;
        ~Watched()
        {
            if (watch)
                watch(nullptr);
        }
    } watched{watch};
    if (watch)
        watch(server.get());
    return server->Run(&settings);
}
