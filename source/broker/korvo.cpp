#include "broker/korvo.hpp"

#include "broker/publish_settings.hpp"
#include "broker/self_signed_certificate.hpp"
#include "broker/server.hpp"
#include "broker/server_runs.hpp"
#include "broker/settings_files.hpp"
#include "broker/tls_context_cache.hpp"
#include "discovery/publish_settings.hpp"
#include "discovery/zeroconf_manager.hpp"

#include <boost/algorithm/string.hpp>
#include <boost/program_options.hpp>

#include <iostream>
#include <new>

namespace po = boost::program_options;

bool MdnsSupported() { return true; }

Korvo::~Korvo() { Release(); }

int Korvo::Start(const std::string& options)
{
    std::vector<std::string> words;
    boost::split(words, options, boost::is_any_of(" "), boost::token_compress_on);

    std::vector<std::string> addresses;
    try
    {
        po::options_description description("korvo options");
        description.add_options()
            ("listen,l", po::value<std::vector<std::string>>(&addresses),
             "Addresses for listening for requests");
        po::variables_map vm;
        po::store(po::command_line_parser(words).options(description).allow_unregistered().run(), vm);
        po::notify(vm);
    }
    catch (const std::bad_alloc&)
    {
        // A shortage, not a wrong option: the caller says so in one line.
        throw;
    }
    catch (const std::exception&)
    {
        return -1;
    }

    thread = std::make_unique<boost::thread>([this, addresses] { Run(addresses); });
    return 0;
}

bool Korvo::WaitEnded(int seconds)
{
    if (!thread || !thread->joinable())
        return true;
    return thread->try_join_for(boost::chrono::seconds(seconds));
}

void Korvo::Release()
{
    if (thread && thread->joinable())
        thread->detach();
    thread.reset();
    // A server still running belongs to a detached thread that will finish
    // with it; only the thread may destroy it.
}

void Korvo::Run(const std::vector<std::string>& /*addresses: parsed, not used*/)
{
    // Lives as long as the process: every run shares it.
    static PublishSettings settings;
    try
    {
        if (MdnsSupported())
            LoadPublishSettings(&settings);

        std::string failure;
        bool for_now = false;
        if (!CreateSelfSignedCertificate(failure, for_now))
        {
            exit_status = 1;
            // Short of memory or descriptors: the pair may be fine and pinned by
            // clients, so it stays, and so does the broker's one-line rule.
            if (for_now)
            {
                SettingsFiles::Say(failure + "; the TLS identity is left as it is; not starting");
                return;
            }
            // The first line is the one that has always been there; the second says why.
            std::cerr << "Failed to sign certificate\n" << std::flush;
            SettingsFiles::Say(failure);
            return;
        }
        TlsContextCache::PrepareLibrary();
    }
    catch (const std::exception& error)
    {
        // A shortage before anything serves: one line and a failed start, never an abort.
        exit_status = 1;
        std::cerr << "korvo: cannot start: " << error.what() << std::endl;
        return;
    }

    running = true;
    try
    {
        ServerRuns runs(settings);
        runs.SetWatch([this](Server* current) { server = current; });
        exit_status = runs.Run();
    }
    catch (const std::exception& error)
    {
        exit_status = 1;
        SettingsFiles::Say(error.what());
    }
    // The last run's discovery withdraws the service on a thread of its own;
    // give it a moment, but never wait long for a daemon that hangs.
    ZeroconfManager::AwaitRetired(std::chrono::seconds(5));
    running = false;
}
