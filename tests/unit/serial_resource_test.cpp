#include "broker/serial_resource.hpp"

#include "broker/deadline_clock.hpp"
#include "broker/request.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace
{
    using fakes::FakeServer;
    using Clock = std::chrono::steady_clock;
    namespace fs = std::filesystem;

    // Lets a test close the line without running the loop first, so that
    // bytes can wait unread in the line's input queue.
    class ClosableSerialResource : public SerialResource
    {
    public:
        using SerialResource::SerialResource;
        using SerialResource::DoClose;
    };

    // A pseudo-terminal: the test holds the controller's end, the resource opens
    // the line through a link whose name contains "tty". Termios calls on the
    // controller's end read and change the line's own settings.
    struct Pty
    {
        int controller = -1;
        std::string line;

        Pty()
        {
            controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0)
                throw std::runtime_error("no pseudo-terminal");
            line = ::ptsname(controller);
        }
        ~Pty() { Hangup(); }

        void Hangup()
        {
            if (controller >= 0)
                ::close(controller);
            controller = -1;
        }

        termios Settings() const
        {
            termios settings{};
            EXPECT_EQ(::tcgetattr(controller, &settings), 0);
            return settings;
        }
    };

    int OpenDescriptors()
    {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    }

    class SerialResourceTest : public ::testing::Test
    {
    protected:
        FakeServer server;
        boost::asio::io_context io;
        // Makes the loop's reactor (and its descriptors) before any count is taken.
        boost::asio::serial_port unused{io};
        fs::path folder;

        void SetUp() override
        {
            // The waits between open attempts pass only when a test moves the clock.
            DeadlineClock::Drive();
            char pattern[] = "/tmp/serial-resource-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            folder = pattern;
        }

        void TearDown() override
        {
            // The resources kept here must go while their loop still exists.
            server.open_results.clear();
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }

        std::string Link(const Pty& pty, const std::string& name = "ttySIM0")
        {
            const fs::path link = folder / name;
            fs::create_symlink(pty.line, link);
            return link.string();
        }

        template <typename Kind = SerialResource>
        boost::shared_ptr<Kind> Open(const std::string& path, std::uint32_t baud = 9600, bool handshake = true)
        {
            OpenRequest request;
            request.address = path;
            request.baud = baud;
            request.handshake = handshake;
            request.type = KindSerial;
            auto resource = boost::make_shared<Kind>(io, server, 1);
            resource->Open(request);
            return resource;
        }

        void Elapse(std::chrono::milliseconds time) { ASSERT_TRUE(fakes::Elapse(io, time)); }

        // Runs the loop until the open has been reported, or fails after a generous while.
        void WaitForOpened(Clock::duration limit = std::chrono::seconds(15))
        {
            const auto deadline = Clock::now() + limit;
            while (server.open_results.empty() && Clock::now() < deadline)
            {
                if (io.stopped())
                    io.restart();
                if (io.run_one_for(std::chrono::milliseconds(10)) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_FALSE(server.open_results.empty()) << "the open was never reported";
            // Whatever else is due now; a second report would show up here.
            io.restart();
            io.poll();
        }
    };

    TEST_F(SerialResourceTest, OpenAppliesTheLineSettingsAndInfoReadsThemBack)
    {
        struct Case
        {
            std::uint32_t baud;
            bool handshake;
            speed_t speed;
            const char* info;
        };
        const Case cases[] = {
            {9600, true, B9600, "baud(9600) fc(hw)"},
            {115200, false, B115200, "baud(115200) fc(none)"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.info);
            server.open_results.clear();
            Pty pty;
            // The line starts out cooked, with two stop bits and parity, so every setting must be made.
            termios before = pty.Settings();
            before.c_cflag |= CSTOPB | PARENB;
            ASSERT_EQ(::tcsetattr(pty.controller, TCSANOW, &before), 0);

            const auto resource = Open(Link(pty, "tty" + std::to_string(c.baud)), c.baud, c.handshake);
            WaitForOpened();
            ASSERT_EQ(server.open_results.size(), 1u);
            EXPECT_FALSE(server.open_results[0].second) << server.open_results[0].second.message();

            const termios settings = pty.Settings();
            EXPECT_EQ(::cfgetospeed(&settings), c.speed);
            EXPECT_EQ(::cfgetispeed(&settings), c.speed);
            EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
            EXPECT_EQ((settings.c_cflag & CRTSCTS) != 0, c.handshake);
            EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
            EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
            EXPECT_EQ(settings.c_oflag & OPOST, 0u);
            EXPECT_EQ(settings.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
            EXPECT_EQ(resource->Info(), c.info);
            resource->Close();
            io.restart();
            io.poll();
        }
    }

    TEST_F(SerialResourceTest, FailedOpenRetriesThenReportsTheLastRealErrorAndLeavesNoDescriptor)
    {
        Pty pty;
        const std::string line = Link(pty);
        const fs::path file = folder / "ttyFILE";
        std::ofstream(file.string()) << "not a line";
        const fs::path directory = folder / "ttyDIR";
        fs::create_directory(directory);
        const fs::path fifo = folder / "ttyFIFO";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A character device that is no terminal is not even opened.
        const fs::path not_terminal = folder / "ttyNULL";
        fs::create_symlink("/dev/null", not_terminal);

        struct Case
        {
            const char* what;
            std::string path;
            std::uint32_t baud;
            boost::system::errc::errc_t error;
        };
        const Case cases[] = {
            {"missing", (folder / "ttyNONE").string(), 9600, boost::system::errc::no_such_file_or_directory},
            {"regular file", file.string(), 9600, boost::system::errc::no_such_device},
            {"fifo", fifo.string(), 9600, boost::system::errc::no_such_device},
            {"directory", directory.string(), 9600, boost::system::errc::is_a_directory},
            {"not a terminal", not_terminal.string(), 9600, boost::system::errc::no_such_device},
            // The line opens but refuses the rate: every attempt must meet that
            // refusal again, not a port left open by the attempt before.
            {"unsupported baud", line, 12345, boost::system::errc::invalid_argument},
            {"baud 0 (hang-up)", line, 0, boost::system::errc::invalid_argument},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            server.open_results.clear();
            const int descriptors = OpenDescriptors();
            const auto resource = Open(c.path, c.baud);
            // Five attempts: at once, then after waits of 16, 32, 64 and 128 ms.
            for (const int wait : {16, 32, 64, 128})
            {
                Elapse(std::chrono::milliseconds(wait - 1));
                EXPECT_TRUE(server.open_results.empty()) << "reported before the wait of " << wait << " ms";
                Elapse(std::chrono::milliseconds(1));
            }

            ASSERT_EQ(server.open_results.size(), 1u);
            EXPECT_EQ(server.open_results[0].first, resource);
            EXPECT_EQ(server.open_results[0].second, boost::system::errc::make_error_condition(c.error))
                << server.open_results[0].second.message();
            EXPECT_EQ(OpenDescriptors(), descriptors);
            EXPECT_EQ(resource->Info(), "none");
            Elapse(std::chrono::seconds(1));
            EXPECT_EQ(server.open_results.size(), 1u) << "no attempt after the last";
        }
    }

    TEST_F(SerialResourceTest, LineThatAppearsDuringTheRetriesIsOpenedWithItsSettings)
    {
        Pty pty;
        const std::string path = (folder / "ttyLATE").string();
        const auto resource = Open(path, 19200, false);
        // The first attempt has failed by now; the device shows up before the next.
        fs::create_symlink(pty.line, path);
        Elapse(std::chrono::milliseconds(16));
        ASSERT_EQ(server.open_results.size(), 1u);
        EXPECT_FALSE(server.open_results[0].second) << server.open_results[0].second.message();
        const termios settings = pty.Settings();
        EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B19200));
        EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(resource->Info(), "baud(19200) fc(none)");
    }

    TEST_F(SerialResourceTest, CancelledRetryStillReportsTheOpenOnce)
    {
        const auto resource = Open((folder / "ttyNONE").string());
        resource->Close();
        Elapse(std::chrono::milliseconds(0));
        ASSERT_EQ(server.open_results.size(), 1u);
        // Not the missing node's error after the last try: the close ended the tries.
        EXPECT_EQ(server.open_results[0].second, boost::asio::error::operation_aborted);
        Elapse(std::chrono::seconds(1));
        EXPECT_EQ(server.open_results.size(), 1u);
    }

    // The close comes when the wait before the next attempt has already ended
    // (its completion is queued and can no longer be cancelled): the line,
    // there by now, must still not be opened.
    TEST_F(SerialResourceTest, ALineClosedWhenARetryIsDueIsNeverOpened)
    {
        Pty pty;
        termios before = pty.Settings();
        ::cfsetspeed(&before, B1200);
        ASSERT_EQ(::tcsetattr(pty.controller, TCSANOW, &before), 0);
        const std::string path = (folder / "ttyLATE").string();
        const auto resource = Open(path, 9600);
        fs::create_symlink(pty.line, path);

        // Due just before the retry, so it runs in the same turn, first.
        DeadlineTimer closer(io);
        closer.expires_at(DeadlineClock::now() + std::chrono::milliseconds(15));
        closer.async_wait([&](const boost::system::error_code&) { resource->Close(); });
        Elapse(std::chrono::milliseconds(16));

        ASSERT_EQ(server.open_results.size(), 1u);
        EXPECT_EQ(server.open_results[0].second, boost::asio::error::operation_aborted);
        EXPECT_EQ(resource->Info(), "none");
        const termios after = pty.Settings();
        EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B1200)) << "the line was set up";
        Elapse(std::chrono::seconds(1));
        EXPECT_EQ(server.open_results.size(), 1u);
    }

    TEST_F(SerialResourceTest, OptionsChangeOnlyBaudRateAndStopBits)
    {
        Pty pty;
        const auto resource = Open(Link(pty));
        WaitForOpened();
        ASSERT_FALSE(server.open_results.at(0).second);

        struct Step
        {
            Request::Option code;
            int value;
            speed_t speed;
            bool two_stop_bits;
        };
        // Applied in order: each row shows the line after it.
        const Step steps[] = {
            {Request::StopBits, 2, B9600, true},
            {Request::StopBits, 3, B9600, false},
            {Request::StopBits, 2, B9600, true},
            {Request::StopBits, 0, B9600, false},
            {Request::StopBits, 2, B9600, true},
            {Request::StopBits, 1, B9600, false},
            {Request::BaudRate, 19200, B19200, false},
            {Request::BaudRate, 0, B19200, false},       // would hang the line up
            {Request::BaudRate, -9600, B19200, false},
            {Request::BaudRate, 12345, B19200, false},
            {Request::PciReset, 1, B19200, false},
            {static_cast<Request::Option>(7), 2, B19200, false},
            {Request::BaudRate, 57600, B57600, false},
        };
        for (const Step& step : steps)
        {
            SCOPED_TRACE("option " + std::to_string(step.code) + " = " + std::to_string(step.value));
            resource->SetOption(step.code, step.value);
            const termios settings = pty.Settings();
            EXPECT_EQ(::cfgetospeed(&settings), step.speed);
            EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, step.two_stop_bits);
            EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_NE(settings.c_cflag & CRTSCTS, 0u);
        }
        EXPECT_EQ(resource->Info(), "baud(57600) fc(hw)");
    }

    TEST_F(SerialResourceTest, InfoOfALineThatHasGoneStillAnswers)
    {
        Pty pty;
        const auto resource = Open(Link(pty));
        WaitForOpened();
        ASSERT_FALSE(server.open_results.at(0).second);
        ASSERT_EQ(resource->Info(), "baud(9600) fc(hw)");

        pty.Hangup();
        EXPECT_EQ(resource->Info(), "none");
        const std::string status = resource->StatusLine();
        EXPECT_NE(status.find((folder / "ttySIM0").string() + ", ser, none"), std::string::npos) << status;
        // Options on the dead line are ignored, not thrown.
        resource->SetOption(Request::BaudRate, 19200);
        resource->SetOption(Request::StopBits, 2);
    }

    TEST_F(SerialResourceTest, CloseDiscardsUnreadInputAndLeavesNoDescriptor)
    {
        Pty pty;
        const std::string path = Link(pty);
        // The test's own view of the line, to see its input queue.
        const int line = ::open(pty.line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(line, 0);
        const int descriptors = OpenDescriptors();

        // The loop does not run: the resource's read stays waiting and the bytes stay queued.
        const auto resource = Open<ClosableSerialResource>(path);
        ASSERT_EQ(::write(pty.controller, "XY", 2), 2);
        int queued = 0;
        for (int i = 0; i < 200 && queued != 2; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(::ioctl(line, TIOCINQ, &queued), 0);
        }
        ASSERT_EQ(queued, 2);

        resource->DoClose(resource);
        ASSERT_EQ(::ioctl(line, TIOCINQ, &queued), 0);
        EXPECT_EQ(queued, 0);
        EXPECT_EQ(OpenDescriptors(), descriptors);

        // The waiting read ends with an error: the resource lets itself go.
        io.restart();
        io.poll();
        EXPECT_EQ(server.closed_ids, std::vector<int>{1});
        ::close(line);
    }

    // Reports every open of the files in one folder, as the kernel queues it
    // during the open call itself.
    class OpenWatch
    {
    public:
        explicit OpenWatch(const fs::path& folder)
        {
            fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_OPEN), 0);
        }
        ~OpenWatch() { ::close(fd); }

        // The names opened since the last call.
        std::vector<std::string> Opened()
        {
            std::vector<std::string> names;
            alignas(inotify_event) char buffer[4096];
            for (;;)
            {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0)
                    return names;
                for (ssize_t at = 0; at < got;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    names.emplace_back(event->len > 0 ? event->name : "");
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }

    private:
        int fd = -1;
    };

    TEST_F(SerialResourceTest, CloseNeverOpensThePathAgain)
    {
        Pty pty;
        const std::string path = Link(pty);
        const auto resource = Open<ClosableSerialResource>(path);
        WaitForOpened();
        ASSERT_FALSE(server.open_results.at(0).second);

        // The path now names something that must not be opened (a FIFO here;
        // a device that acts when opened would be worse).
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        OpenWatch watch(folder);
        resource->DoClose(resource);
        EXPECT_EQ(watch.Opened(), std::vector<std::string>{});
        EXPECT_EQ(resource->Info(), "none");
    }

    TEST_F(SerialResourceTest, MatchesAnotherSpellingOfTheSameLineWithoutOpeningIt)
    {
        Pty pty;
        Pty other;
        const std::string path = Link(pty, "ttyA");
        Link(pty, "ttyAlias");
        Link(other, "ttyOTHER");
        ASSERT_EQ(::mkfifo((folder / "ttyFIFO").c_str(), 0600), 0);
        std::ofstream((folder / "ttyFILE").string()) << "not a line";
        const auto resource = Open(path);
        WaitForOpened();
        ASSERT_FALSE(server.open_results.at(0).second);

        struct Case
        {
            const char* what;
            std::string address;
            ResourceKind type;
            bool matches;
        };
        const std::string dir = folder.string();
        const Case cases[] = {
            {"the same text", path, KindSerial, true},
            {"the same text, other kind", path, KindTcp, true},
            {"a doubled slash", dir + "//ttyA", KindSerial, true},
            {"a dot in the path", dir + "/./ttyA", KindSerial, true},
            {"another link to the line", dir + "/ttyAlias", KindSerial, true},
            {"the device itself", pty.line, KindSerial, true},
            {"another spelling, other kind", dir + "//ttyA", KindTcp, false},
            {"another line", dir + "/ttyOTHER", KindSerial, false},
            {"a FIFO", dir + "/ttyFIFO", KindSerial, false},
            {"a file", dir + "/ttyFILE", KindSerial, false},
            {"nothing", dir + "/ttyNONE", KindSerial, false},
        };
        OpenWatch watch(folder);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            OpenRequest request;
            request.address = c.address;
            request.type = c.type;
            EXPECT_EQ(resource->Matches(request), c.matches);
        }
        EXPECT_EQ(watch.Opened(), std::vector<std::string>{});
        EXPECT_TRUE(SerialResource::SameLine(path, dir + "//ttyAlias"));
        EXPECT_FALSE(SerialResource::SameLine(path, dir + "/ttyOTHER"));
        EXPECT_FALSE(SerialResource::SameLine(dir + "/ttyFILE", dir + "/ttyFILE"));

        // A line that is closed matches nothing but its own name.
        resource->Close();
        io.restart();
        io.poll();
        OpenRequest request;
        request.address = dir + "//ttyA";
        request.type = KindSerial;
        EXPECT_FALSE(resource->Matches(request));
    }
}
