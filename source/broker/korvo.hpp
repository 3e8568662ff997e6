#pragma once

#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class Server;

// Build switch: service discovery is built in.
bool MdnsSupported();

// The application handle: parses the command line and owns the server thread.
class Korvo
{
public:
    Korvo() = default;
    ~Korvo();
    Korvo(const Korvo&) = delete;
    Korvo& operator=(const Korvo&) = delete;

    // 0 when the server thread started, -1 when the options do not parse.
    // Throws std::bad_alloc (or a thread error) when memory or threads ran short.
    int Start(const std::string& options);
    bool IsRunning() const { return running; }

    // Waits at most `seconds` for the server thread to end; true once it has.
    bool WaitEnded(int seconds);
    // The status the process should exit with once the thread has ended.
    int ExitStatus() const { return exit_status; }

    void Release();

private:
    void Run(const std::vector<std::string>& addresses);

    std::unique_ptr<boost::thread> thread;
    Server* server = nullptr;   // the current run; only the server thread touches it
    std::atomic<bool> running{false};
    std::atomic<int> exit_status{0};
};
