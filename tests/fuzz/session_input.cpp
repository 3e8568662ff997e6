// The command session's input: any bytes, in any chunks, in every mode.
//
// Each input is played twice into fresh sessions: once cut the way a
// transport cuts it (reads of 450 bytes) and once cut at random places. The
// session must neither fail nor throw anything but the quit command's IError,
// and what it sends to the resources and to the client may not depend on the
// cuts. Raw mode is the exception: there each read is one write by design, so
// for raw input without escapes the check is that the controller gets every
// byte, unchanged and in order, with the resource granting each request after
// the read that made it.

#include "broker/ierror.hpp"
#include "fakes.hpp"
#include "fuzz_support.hpp"
#include "network_guard.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using fakes::Sent;

    struct Outcome
    {
        std::vector<Sent> sent;
        std::string output;
        // What reached the granting resource, when there is one.
        std::string written;
        // Raw mode was in force at a read boundary (where a raw read is flushed).
        bool raw_at_boundary = false;
        // A read was refused whole at the client's backlog bound: how many
        // commands one read holds decides that, so the cuts do too.
        bool busy = false;
        bool quit = false;
    };

    const char* const ModePrefix[] = {"", "\x1bR", "\033C"};

    Outcome Play(unsigned start_mode, bool linked, const std::string& bytes, const std::vector<std::size_t>& cuts,
                 bool grant = false)
    {
        boost::asio::io_context io;
        Outcome outcome;
        {
            fakes::FakeServer server;
            server.ids = {1, 2};
            server.named = {{"127.0.0.1", "udp", 1}, {"127.0.0.1", "tcp", 2}, {"/dev/ttyS9", "ser", 2}};
            server.resource_list = "  1,        127.0.0.1, udp, dst(127.0.0.1:60007)\r\n";
            auto client = boost::make_shared<fakes::FakeRequestor>(io, server);
            const auto resource = boost::make_shared<fakes::FakeResource>(io, server, 1);
            std::size_t granted = 0;
            CommandSession& session = client->Session();
            if (linked)
                session.Link(1);
            client->Type(ModePrefix[start_mode]);

            std::size_t at = 0;
            for (const std::size_t cut : cuts)
            {
                if (session.Mode() == CommandSession::Raw)
                    outcome.raw_at_boundary = true;
                const std::string chunk = bytes.substr(at, cut);
                at += cut;
                try
                {
                    client->Type(chunk);
                }
                catch (const IError& error)
                {
                    fuzz::Check(error.Code() == 0, "only the quit command's IError may leave the session");
                    outcome.quit = true;
                    break;
                }
                if (session.LastError() == "controller busy")
                    outcome.busy = true;
                for (; grant && granted < server.requests.size(); ++granted)
                    if (server.requests[granted]->Size() != 0)
                        client->Grant(server.requests[granted], resource);
            }
            if (session.Mode() == CommandSession::Raw)
                outcome.raw_at_boundary = true;
            outcome.sent = server.sent;
            outcome.output = client->Output();
            for (const std::string& write : resource->writes)
                outcome.written += write;
            client->Close();
        }
        return outcome;
    }

    std::string Describe(const Outcome& outcome)
    {
        std::ostringstream text;
        for (const Sent& sent : outcome.sent)
            text << "  " << sent << "\n";
        text << "  output: " << fuzz::Printable(outcome.output) << "\n";
        return text.str();
    }

    // Reads as a transport makes them: full reads of 450 bytes.
    std::vector<std::size_t> TransportCuts(std::size_t size)
    {
        std::vector<std::size_t> cuts;
        for (std::size_t left = size; left > 0;)
        {
            const std::size_t n = std::min<std::size_t>(left, Requestor::ReadSize);
            cuts.push_back(n);
            left -= n;
        }
        return cuts;
    }

    // Reads of 1 to 450 bytes, mostly short, from a seed.
    std::vector<std::size_t> RandomCuts(std::size_t size, std::uint64_t seed)
    {
        std::vector<std::size_t> cuts;
        std::uint64_t state = seed | 1;
        for (std::size_t left = size; left > 0;)
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const std::size_t limit = (state & 0x100) ? Requestor::ReadSize : 8;
            const std::size_t n = std::min<std::size_t>(left, 1 + (state >> 20) % limit);
            cuts.push_back(n);
            left -= n;
        }
        return cuts;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::RequireIsolatedNetwork();
    fuzz::UsePrivateSettingsFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const unsigned start_mode = provider.ConsumeIntegralInRange<unsigned>(0, 2);
    const bool linked = provider.ConsumeBool();
    // Now and then a very long line, to reach the bound on a line without its end.
    const bool long_input = provider.ConsumeIntegralInRange<unsigned>(0, 31) == 0;
    const std::uint64_t seed = provider.ConsumeIntegral<std::uint64_t>();
    std::string bytes = provider.ConsumeRemainingBytesAsString();
    if (long_input)
    {
        // A line that never ends, then what the input says after it.
        const std::string rest = bytes.substr(bytes.size() / 2);
        bytes.resize(bytes.size() / 2);
        bytes.append(CommandSession::MaxLine + 1000, 'x');
        bytes += rest;
    }

    const Outcome whole = Play(start_mode, linked, bytes, TransportCuts(bytes.size()));
    const Outcome pieces = Play(start_mode, linked, bytes, RandomCuts(bytes.size(), seed));

    if (!whole.raw_at_boundary && !pieces.raw_at_boundary && !whole.busy && !pieces.busy)
    {
        fuzz::Check(whole.quit == pieces.quit, "the quit command depends on how the input was cut");
        fuzz::Check(whole.sent == pieces.sent && whole.output == pieces.output,
                    "the session's requests or replies depend on how the input was cut",
                    "in reads of 450:\n" + Describe(whole) + "in random reads:\n" + Describe(pieces));
    }

    // Raw and linked, no escape: every byte reaches the controller, unchanged and in order.
    if (start_mode == CommandSession::Raw && linked && bytes.find('\x1b') == std::string::npos)
        for (const auto& cuts : {TransportCuts(bytes.size()), RandomCuts(bytes.size(), seed)})
        {
            const Outcome granted = Play(start_mode, linked, bytes, cuts, true);
            const Outcome* outcome = &granted;
            const std::string& passed = outcome->written;
            fuzz::Check(passed == bytes, "raw bytes did not reach the controller unchanged",
                        "written " + fuzz::Printable(passed) + "\nexpected " + fuzz::Printable(bytes));
            fuzz::Check(outcome->output.empty(), "a raw client got replies it did not ask for",
                        fuzz::Printable(outcome->output));
        }
    return 0;
}
