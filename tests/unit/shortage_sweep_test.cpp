// One whole life of the broker, with allocation N of its server thread
// failing: the start, TLS and UDP clients, the open of a controller and a
// command through it, an assignment and a "noip" saved, a ping of a name, a
// restart, and the end. After each N: no crash, every client served again,
// the clients, counts and descriptors back, and korvo.xml byte for byte as
// it was or as the successful save wrote it.
//
// In CI every KORVO_SWEEP_STRIDE-th N is failed (211 when not set); by hand,
// KORVO_SWEEP_STRIDE=1 fails every one (KORVO_SWEEP_FROM and KORVO_SWEEP_TO:
// the first and the last N). Each N is printed as it starts, so that the one
// a crash ends on shows.

#include "broker/publish_settings.hpp"
#include "broker/server.hpp"
#include "broker/server_runs.hpp"
#include "discovery/zeroconf_manager.hpp"
#include "failing_allocations.hpp"
#include "in_process_broker.hpp"
#include "loopback_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using loopback::ControllerReplyEnds;
    using loopback::EmptyCommandOverTls;
    using loopback::ShellReplyEnds;

    const std::string Stored = "<server><publish>false</publish><name>lab broker</name></server>"
                               "<dhcp><timeout>0</timeout>"
                               "<assign><mac>02:6B:3D:58:01:02</mac><ip>10.0.0.9</ip></assign></dhcp>";
    // The same with the scenario's assignment, as the broker writes it.
    const std::string Assigned = "<server><publish>false</publish><name>lab broker</name></server>"
                                 "<dhcp><timeout>0</timeout>"
                                 "<assign><mac>02:6B:3D:58:01:02</mac><ip>10.0.0.9</ip></assign>"
                                 "<assign><mac>02:6B:3D:58:01:03</mac><ip>10.0.0.10</ip></assign></dhcp>";

    long FromEnvironment(const char* name, long otherwise)
    {
        const char* text = std::getenv(name);
        return text != nullptr && *text != '\0' ? std::atol(text) : otherwise;
    }

    class ShortageSweepTest : public InProcessBrokerTest
    {
    protected:
        struct Outcome
        {
            bool fired = false;
            bool ended = false;   // the runs ended by themselves
            int status = -1;
            std::string problems;
        };

        // The scenario with allocation `n` of the server thread failing (none when negative).
        Outcome Scenario(long n)
        {
            Outcome outcome;
            const auto problem = [&](const std::string& what) { outcome.problems += "\n  " + what; };
            PutSettings(Stored);
            const int descriptors = OpenDescriptors();

            PublishSettings settings;
            settings.name = "lab broker";
            settings.port = 23;
            ServerRuns runs(settings);
            RunsWatch watch(runs);
            runs.SetPause([](std::chrono::milliseconds) { std::this_thread::sleep_for(10ms); });
            std::atomic<bool> ended{false};
            std::atomic<int> status{-1};
            std::atomic<bool> fired{false};
            std::thread thread([&] {
                if (n >= 0)
                    FailingAllocations::FailNth(n);
                status = runs.Run();
                fired = FailingAllocations::Disarm();
                ended = true;
            });

            const auto served = [&] {
                loopback::UdpClient udp(port);
                const bool udp_served = udp.Exchange("\r", ShellReplyEnds, 300ms) == "~";
                udp.Exchange("quit\r", nullptr);
                return udp_served && EmptyCommandOverTls(port, 1s) == "~";
            };
            if (!Eventually([&] { return ended || served(); }, 20s))
                problem("not served after the start");
            if (ended)
            {
                // A start short of memory: one line and status 1.
                thread.join();
                outcome.ended = true;
                outcome.status = status;
                outcome.fired = fired;
                ZeroconfManager::AwaitRetired(5s);
                if (status != 1)
                    problem("the first run ended with status " + std::to_string(status));
                if (Settings() != Declaration + Stored)
                    problem("korvo.xml changed by a start that failed:\n" + Settings());
                if (!Eventually([&] { return OpenDescriptors() == descriptors; }, 5s))
                    problem(std::to_string(OpenDescriptors() - descriptors) + " descriptors kept");
                return outcome;
            }

            // Clients, a controller and a command through it.
            auto controller = std::make_unique<LoopbackController>();
            {
                loopback::TlsClient tls;
                tls.Connect(port, 5s);
                tls.Exchange("\r", ShellReplyEnds);
                loopback::UdpClient udp(port);
                udp.Exchange("open 127.0.0.1 -p tcp --port " + std::to_string(controller->Port()) + "\r",
                             ShellReplyEnds);
                Eventually([&] { return udp.Exchange("open\r", ShellReplyEnds).find("127.0.0.1") != std::string::npos; },
                           3s);
                udp.Exchange("link -a 127.0.0.1 -p tcp -m 2\r", ShellReplyEnds);
                udp.Exchange("MG 1\r", ControllerReplyEnds);
                udp.Exchange("\033Squit\r", nullptr);

                // Saves, and a ping of a name.
                const std::string assigned = tls.Exchange("assign -m 02:6B:3D:58:01:03 -a 10.0.0.10\r", ShellReplyEnds);
                const std::string remembered = tls.Exchange("noip --remember true\r", ShellReplyEnds);
                const std::string after_saves = Settings();
                if (after_saves != Declaration + Stored && after_saves != Declaration + Assigned)
                    problem("korvo.xml after the saves:\n" + after_saves);
                if (assigned == "~" && after_saves != Declaration + Assigned)
                    problem("\"assign\" answered ~ and korvo.xml lacks it");
                if (remembered == "~" && after_saves == Declaration + Stored && assigned == "~")
                    problem("\"noip\" answered ~ over a lost assignment");
                tls.Exchange("ping -a localhost -c 1\r", ShellReplyEnds, 10s);

                // A restart. The failure may have cost that command itself: asked
                // again, it restarts.
                const int made = watch.Made();
                const auto restarted = [&] { return watch.Made() > made || ended; };
                tls.Exchange("admin --restart\r", nullptr);
                if (!Eventually(restarted, 5s))
                {
                    loopback::TlsClient again;
                    again.Connect(port, 5s);
                    again.Exchange("admin --restart\r", nullptr);
                    if (!Eventually(restarted, 20s))
                        problem("no restart");
                }
            }
            if (!Eventually([&] { return ended || served(); }, 20s))
                problem("not served after the restart");
            if (ended)
                problem("the runs ended with status " + std::to_string(status));
            // The scenario ends here: what follows checks, with nothing failing.
            bool fired_in_scenario = false;
            watch.OnCurrent([&](Server&) { fired_in_scenario = FailingAllocations::Disarm(); });

            // Served, linked and saved again, and then nothing left behind.
            {
                loopback::UdpClient udp(port);
                if (udp.Exchange("link -a 127.0.0.1\r", ShellReplyEnds, 2s).back() != '~' &&
                    udp.Exchange("open 127.0.0.1 -p tcp --port " + std::to_string(controller->Port()) + "\r",
                                 ShellReplyEnds) != "~")
                    problem("no open after the restart");
                udp.Exchange("quit\r", nullptr);
                loopback::TlsClient tls;
                if (!tls.Connect(port, 5s) || tls.Exchange("noip --remember true\r", ShellReplyEnds) != "~")
                    problem("no save after the restart");
            }
            const std::string saved = Settings();
            if (saved != Declaration + Stored && saved != Declaration + Assigned)
                problem("korvo.xml after the restart:\n" + saved);

            bool whole = false;
            std::size_t listed = 0;
            int clients = 0;
            int handshakes = 0;
            const bool back = Eventually(
                [&] {
                    return watch.OnCurrent([&](Server& server) {
                        whole = server.Recover();
                        listed = server.RequestorsListed();
                        clients = server.TlsClientsCounted();
                        handshakes = server.HandshakesCounted();
                    }) && whole && listed == 1 && clients == 0 && handshakes == 0;
                },
                10s);
            if (!back)
                problem("not back: whole " + std::to_string(whole) + ", " + std::to_string(listed) +
                        " listed, " + std::to_string(clients) + " TLS clients and " + std::to_string(handshakes) +
                        " handshakes counted");

            if (!ended)
                watch.OnCurrent([](Server& server) { server.Stop(); });
            if (!Eventually([&] { return ended.load(); }, 30s))
            {
                problem("the runs do not end");
                // Nothing more can be checked safely with the thread still running.
                thread.detach();
                ADD_FAILURE() << "allocation " << n << ":" << outcome.problems;
                std::abort();
            }
            thread.join();
            controller.reset();
            ZeroconfManager::AwaitRetired(5s);
            outcome.fired = fired || fired_in_scenario;
            outcome.status = status;
            if (status != 0)
                problem("status " + std::to_string(status));
            if (!Eventually([&] { return OpenDescriptors() == descriptors; }, 5s))
                problem(std::to_string(OpenDescriptors() - descriptors) + " descriptors kept");
            return outcome;
        }
    };

    TEST_F(ShortageSweepTest, EveryClientIsServedAgainAndNothingIsLeftOrLost)
    {
        testing::internal::CaptureStderr();
        const Outcome clean = Scenario(-1);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(clean.problems, "") << said;

        const long stride = std::max(1L, FromEnvironment("KORVO_SWEEP_STRIDE", 211));
        int failed = 0;
        int unfired = 0;
        std::vector<long> troubled;
        const long last = FromEnvironment("KORVO_SWEEP_TO", -1);
        for (long n = FromEnvironment("KORVO_SWEEP_FROM", 0); last < 0 || n <= last; n += stride)
        {
            std::cout << "sweep: allocation " << n << std::endl;
            testing::internal::CaptureStderr();
            const Outcome outcome = Scenario(n);
            said = testing::internal::GetCapturedStderr();
            if (!outcome.problems.empty())
            {
                ADD_FAILURE() << "allocation " << n << ":" << outcome.problems << "\nsaid:\n" << said;
                troubled.push_back(n);
                if (troubled.size() >= 10)
                    break;
            }
            // The server thread's allocations vary a little from run to run:
            // the scenario is over only once several in a row did not fail.
            if (!outcome.fired)
            {
                if (++unfired >= 3)
                    break;
                continue;
            }
            unfired = 0;
            ++failed;
        }
        std::cout << "sweep: " << failed << " allocations failed, " << troubled.size() << " with problems"
                  << std::endl;
        EXPECT_GT(failed, 5);
    }
}
