// The benchmark's fast peers: a simulated controller and the load clients.
// Python orchestrates; everything timed runs here so that the peers are never
// the bottleneck. Every subcommand prints one JSON object on stdout.
//
//   controller  --port P [--address A]         (runs until stdin closes)
//   rtt         --kind tcp|tls|udp --port P --count N [--warmup W] [--link] [--dump FILE]
//   contention  --clients N --count M [--warmup W] [--port P]
//   fanout      --subscribers S --frames F [--rate BYTES_PER_S] [--port P]
// The controller listens on --address (127.0.0.1); the clients link to the
// resource of that address.
//   stream-direct --port P --frames F [--address A]  (the controller's own rate, no broker)
//   scale       --tls N --udp M [--parallel P] [--port P]
//   storm       --clients N --count M [--port P] [--line TEXT] [--reply END]
//               (M connections in all, N at a time: handshake, one exchange, close)
//   sign        --key FILE [--seconds S]   (RSA signatures per second on one core)

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

const char* Command = "MG 1\r";
const std::string ControllerReply = " 1.0000\r\n:";
const std::string ReplyEnd = "\r\n:";

// The line sent to link a client to the controller at the given address; RunRtt, RunContention and
// the fan-out trigger send it and wait for "~". It differs from LinkShell only by "-m 2".
std::string LinkCooked(const std::string& address)
{
    return "link -a " + address + " -p tcp -m 2\r";
}

// The same link line without "-m 2"; only the fan-out subscribers use it before they subscribe.
std::string LinkShell(const std::string& address)
{
    return "link -a " + address + " -p tcp\r";
}

// Reports the failing step with the current errno text and ends the process with status 1. Every
// subcommand treats a setup or protocol failure as fatal this way, so no partial JSON result is
// ever printed.
[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "bench_tool: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Converts a steady_clock duration to fractional microseconds; every latency sample and percentile
// is in these units.
double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Parses "--key value" pairs from argv[first] on; a key with no following value, or followed by
// another "--" word, is stored as "1". For example, "--link --dump f" gives link=1 and dump=f.
struct Args
{
    std::map<std::string, std::string> values;

    Args(int argc, char** argv, int first)
    {
        for (int i = first; i < argc; ++i)
        {
            std::string key = argv[i];
            // Any word that does not start with "--" where a key is expected is fatal.
            if (key.rfind("--", 0) != 0)
                Die("bad argument " + key);
            key = key.substr(2);
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
                values[key] = argv[++i];
            else
                values[key] = "1";
        }
    }
    // Missing keys give the fallback; present ones are parsed with atol, so a non-numeric value
    // yields 0.
    long Int(const std::string& key, long fallback) const
    {
        const auto entry = values.find(key);
        return entry == values.end() ? fallback : std::atol(entry->second.c_str());
    }
    std::string Text(const std::string& key, const std::string& fallback) const
    {
        const auto entry = values.find(key);
        return entry == values.end() ? fallback : entry->second;
    }
    bool Has(const std::string& key) const { return values.count(key) != 0; }
};

// Ensures the soft RLIMIT_NOFILE is at least `wanted` and returns early when it already is.
// Otherwise it raises the soft limit, and the hard limit if needed, to exactly `wanted`. Callers
// pass their connection count plus a margin for the process's other descriptors.
void RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min<rlim_t>(std::max(limit.rlim_max, wanted), wanted);
    if (limit.rlim_max < wanted)
        limit.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        Die("cannot raise the descriptor limit");
}

// Builds an IPv4 address from a dotted-quad host and a port. Port 0 is valid: for a bind it lets
// the kernel pick the port.
sockaddr_in Loopback(int port, const char* host = "127.0.0.1")
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        Die(std::string("bad address ") + host);
    return address;
}

// From the given source address when there is one (any of 127.0.0.0/8).
int ConnectTcp(int port, const char* host = "127.0.0.1", const char* source = nullptr)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        Die("socket");
    // The source only fixes the local address; port 0 leaves the local port to the kernel.
    if (source)
    {
        const sockaddr_in local = Loopback(0, source);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            Die(std::string("bind to ") + source);
    }
    const sockaddr_in address = Loopback(port, host);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Die("connect to port " + std::to_string(port));
    // Disables Nagle so that each short command leaves at once rather than waiting behind an
    // unacknowledged one, which would inflate the round trips being measured.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One client SSL_CTX shared by every Link and storm connection, created lazily on first use;
// function-local static initialisation makes this safe across threads. Server certificates are not
// verified. RunStorm changes this shared context's session cache mode before any of its
// connections.
SSL_CTX* ClientContext()
{
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (!made)
            Die("SSL_CTX_new");
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    return context;
}

// One client connection: plain TCP, TLS over TCP, or a connected UDP socket.
class Link
{
public:
    // Selects the transport; only Tls carries an SSL object.
    enum Kind { Tcp, Tls, Udp };

    Link(Kind kind_, int port, const char* host = "127.0.0.1", const char* source = nullptr) : kind(kind_)
    {
        if (kind == Udp)
        {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in address = Loopback(port);
            if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                Die("udp socket");
            return;
        }
        fd = ConnectTcp(port, host, source);
        if (kind == Tls)
        {
            ssl = SSL_new(ClientContext());
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1)
                Die("TLS handshake");
        }
    }
    // Frees the SSL object before closing its descriptor.
    ~Link()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
    // Copying is deleted because the object owns a descriptor and an SSL pointer that would
    // otherwise be freed twice.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // TLS data goes out in a single SSL_write; plain TCP and UDP loop until every byte is sent,
    // with MSG_NOSIGNAL so a closed peer fails the call instead of raising SIGPIPE. Any failure is
    // fatal.
    void Send(const std::string& bytes)
    {
        if (kind == Tls)
        {
            if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0)
                Die("SSL_write");
            return;
        }
        size_t done = 0;
        while (done < bytes.size())
        {
            const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                Die("send");
            done += static_cast<size_t>(sent);
        }
    }

    // Bytes as they come; 0 at the end of the connection, -1 after timeout_ms of silence.
    int Receive(char* buffer, int size, int timeout_ms)
    {
        // TLS may already hold decrypted bytes that the socket no longer shows as readable, so the
        // poll is skipped when SSL_pending reports any; waiting on the socket then could time out
        // with data in hand.
        if (kind != Tls || SSL_pending(ssl) == 0)
        {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, timeout_ms) == 0)
                return -1;
        }
        if (kind == Tls)
        {
            const int got = SSL_read(ssl, buffer, size);
            if (got > 0)
                return got;
            const int error = SSL_get_error(ssl, got);
            // WANT_READ means the bytes read were not application data (a partial record, for
            // instance), so it waits again with a fresh full timeout; any other error is reported
            // as end of connection.
            return error == SSL_ERROR_WANT_READ ? Receive(buffer, size, timeout_ms) : 0;
        }
        const ssize_t got = recv(fd, buffer, static_cast<size_t>(size), 0);
        // recv errors are folded into 0, so callers see them as a close.
        return got < 0 ? 0 : static_cast<int>(got);
    }

    // Reads until the bytes since the call end with `ending`; false on timeout or close.
    bool ReadUntil(const std::string& ending, int timeout_ms = 10000)
    {
        // Only bytes received since this call are searched, so an ending left over from an earlier
        // reply cannot satisfy it. The ending must fall at the end of a received chunk to be seen.
        std::string got;
        char buffer[4096];
        while (got.size() < ending.size() || got.compare(got.size() - ending.size(), ending.size(), ending) != 0)
        {
            const int count = Receive(buffer, sizeof buffer, timeout_ms);
            if (count <= 0)
                return false;
            got.append(buffer, static_cast<size_t>(count));
        }
        return true;
    }

    // Sends a line and insists on its answer; `what` names the step in the fatal message.
    void Request(const std::string& line, const std::string& ending, const char* what)
    {
        Send(line);
        if (!ReadUntil(ending))
            Die(std::string("no answer to ") + what);
    }

    // Exposes the descriptor for callers that need it; Link still owns and closes it.
    int Descriptor() const { return fd; }

private:
    Kind kind;
    int fd = -1;
    SSL* ssl = nullptr;
};

// Maps the --kind text to a Link::Kind; any other name is fatal, so the function never falls off
// its end.
Link::Kind KindOf(const std::string& name)
{
    if (name == "tcp")
        return Link::Tcp;
    if (name == "tls")
        return Link::Tls;
    if (name == "udp")
        return Link::Udp;
    Die("unknown kind " + name);
}

// Summary of a sample set; all fields stay 0 for an empty set.
struct Percentiles
{
    double p50 = 0, p99 = 0, mean = 0, max = 0;
};

// Takes the samples by value so it can sort its own copy. Percentile q picks index min(n-1,
// floor(q*n)) of the sorted samples. For n=100, p50 is element 50 and p99 element 99; for n=1
// every figure is that single sample.
Percentiles Summarise(std::vector<double> samples)
{
    Percentiles result;
    if (samples.empty())
        return result;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    result.p50 = at(0.50);
    result.p99 = at(0.99);
    result.max = samples.back();
    double sum = 0;
    for (double s : samples)
        sum += s;
    result.mean = sum / static_cast<double>(samples.size());
    return result;
}

// A start line for many threads.
class Gate
{
public:
    // A one-shot barrier: the count is never reset, so each Gate serves one meeting of exactly
    // `parties` threads.
    explicit Gate(int parties_) : parties(parties_) {}
    void Arrive()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The last party to arrive wakes the rest. The wait predicate guards against spurious
        // wake-ups.
        if (++arrived == parties)
            open.notify_all();
        else
            open.wait(lock, [&] { return arrived >= parties; });
    }

private:
    std::mutex mutex;
    std::condition_variable open;
    int parties;
    int arrived = 0;
};

// Clients of one address that connect at once: the broker lets an address
// have only so many handshakes in progress and closes the connections past
// them, so many clients connect a few at a time, as real ones reconnecting would.
class HandshakeSlots
{
public:
    // At most this many TLS handshakes are in flight through one HandshakeSlots object at a time.
    static constexpr int Slots = 8;

    // Blocks until fewer than Slots connections are mid-handshake, then connects. The slot is
    // released by Give's destructor, which runs after the Link, and so its handshake, has been
    // constructed. The next waiter is admitted only once a handshake has finished.
    std::unique_ptr<Link> Connect(int port)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            free.wait(lock, [&] { return taken < Slots; });
            ++taken;
        }
        struct Give
        {
            HandshakeSlots& slots;
            ~Give()
            {
                std::lock_guard<std::mutex> lock(slots.mutex);
                --slots.taken;
                slots.free.notify_one();
            }
        } give{*this};
        return std::make_unique<Link>(Link::Tls, port);
    }

private:
    std::mutex mutex;
    std::condition_variable free;
    int taken = 0;
};

// ---- the simulated controller ----------------------------------------------

// The stream frames: a data record whose every byte is 0x00 or has the top bit
// set, and an unsolicited message whose characters arrive with the top bit
// cleared. A subscriber can so split what it receives back into the two
// sequences, whatever the broker's chunking did to their interleaving.
constexpr unsigned RecordLength = 144;                    // the length field
// The record length field excludes one byte, which is why a whole record is one byte longer than
// it. A frame is then 145 + 10 = 155 bytes.
constexpr unsigned RecordBytes = RecordLength + 1;        // what the broker takes for it
constexpr unsigned MessageBytes = 10;                     // "M%08u\n"
constexpr unsigned FrameBytes = RecordBytes + MessageBytes;

// Writes record `sequence` into out[0..RecordBytes). The header is 0x80 0x80, then the length 144
// little-endian as 0x90 0x00; that zero byte is why records may contain 0x00. Next come "R" and
// eight digits with the top bit set in out[4..12], 131 dots with the top bit in out[13..143], and
// a final '#' with the top bit.
void MakeRecord(unsigned sequence, unsigned char* out)
{
    out[0] = 0x80;
    out[1] = 0x80;
    out[2] = RecordLength & 0xFF;
    out[3] = RecordLength >> 8;
    char digits[16];
    std::snprintf(digits, sizeof digits, "R%08u", sequence);
    for (unsigned i = 0; i < 9; ++i)
        out[4 + i] = static_cast<unsigned char>(digits[i] | 0x80);
    std::memset(out + 13, '.' | 0x80, RecordBytes - 14);
    out[RecordBytes - 1] = '#' | 0x80;
}

// As the subscriber sees it: top bit cleared.
void MakeMessage(unsigned sequence, unsigned char* out)
{
    // The buffer holds "M", eight digits and a newline, exactly MessageBytes, plus the terminating
    // NUL, which is not copied.
    char text[16];
    std::snprintf(text, sizeof text, "M%08u\n", sequence);
    std::memcpy(out, text, MessageBytes);
}

// State for one broker connection to the simulated controller. The mutex keeps command replies and
// stream batches from interleaving on the socket. `closed` stops both the stream loop and any send
// in progress once the reader sees the connection end.
struct ControllerConnection
{
    int fd;
    std::mutex sending;
    std::atomic<bool> closed{false};
    std::thread streamer;

    // Sends under the lock until done, a send fails, or the connection is marked closed; failures
    // are dropped silently, since the reader thread notices the close.
    void SendAll(const unsigned char* bytes, size_t count)
    {
        std::lock_guard<std::mutex> lock(sending);
        size_t done = 0;
        while (done < count && !closed)
        {
            const ssize_t sent = send(fd, bytes + done, count - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            done += static_cast<size_t>(sent);
        }
    }
};

// Streams `frames` frames, each a record followed by a message, in batches. With rate > 0 a batch
// holds about rate/1000 bytes and batches are paced 1 ms apart. For rate 10,000,000, a batch fills
// at 65 frames (10,075 bytes). With rate 0 batches are 16,384 bytes, so 106 frames each, and are
// sent back to back.
void Stream(ControllerConnection* connection, unsigned frames, long rate)
{
    // Let the ":" that answered the trigger end its reply before the stream starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<unsigned char> batch;
    const size_t batch_bytes = rate > 0 ? std::max<size_t>(FrameBytes, static_cast<size_t>(rate) / 1000) : 16384;
    // Pacing is against an absolute schedule, so a late batch is followed by shorter sleeps rather
    // than drifting the overall rate.
    auto next = Clock::now();
    unsigned char message[MessageBytes];
    for (unsigned i = 0; i < frames && !connection->closed; ++i)
    {
        const size_t at = batch.size();
        batch.resize(at + FrameBytes);
        MakeRecord(i, batch.data() + at);
        MakeMessage(i, message);
        // Message characters go out with the top bit set, as the controller emits them.
        // Subscribers and the check expect them with it cleared.
        for (unsigned k = 0; k < MessageBytes; ++k)
            batch[at + RecordBytes + k] = message[k] | 0x80;
        // The last frame always flushes, even when the batch is short.
        if (batch.size() >= batch_bytes || i + 1 == frames)
        {
            connection->SendAll(batch.data(), batch.size());
            batch.clear();
            if (rate > 0)
            {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        }
    }
}

// Serves one broker connection. Bytes accumulate into a line ended by '\r' while '\n' is dropped.
// "STREAM frames [rate]" is answered with ":" and starts a stream thread; every other line, empty
// ones included, gets ControllerReply. Parsing needs only the frame count, so rate defaults to 0.
void ServeController(int fd)
{
    auto connection = std::make_unique<ControllerConnection>();
    connection->fd = fd;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string line;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
        {
            const char byte = buffer[i];
            if (byte == '\n')
                continue;   // the broker's line feeds
            if (byte != '\r')
            {
                line += byte;
                continue;
            }
            unsigned frames = 0;
            long rate = 0;
            if (std::sscanf(line.c_str(), "STREAM %u %ld", &frames, &rate) >= 1)
            {
                // A stream still under way finishes first, so that its tail cannot land in this reply.
                if (connection->streamer.joinable())
                    connection->streamer.join();
                connection->SendAll(reinterpret_cast<const unsigned char*>(":"), 1);
                connection->streamer = std::thread(Stream, connection.get(), frames, rate);
            }
            else
                connection->SendAll(reinterpret_cast<const unsigned char*>(ControllerReply.data()),
                                    ControllerReply.size());
            line.clear();
        }
    }
    // Shutdown order matters: marking closed stops the streamer's loop, and shutdown wakes a send
    // blocked on a full buffer. Only then can the join return, and the descriptor is closed last,
    // after no thread uses it.
    connection->closed = true;
    shutdown(fd, SHUT_RDWR);
    if (connection->streamer.joinable())
        connection->streamer.join();
    close(fd);
}

// Binds to --address and --port, and port 0 lets the kernel choose. The port actually bound is
// read back with getsockname and printed as the one JSON line, so the driver learns it.
int RunController(const Args& args)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const std::string host = args.Text("address", "127.0.0.1");
    sockaddr_in address = Loopback(static_cast<int>(args.Int("port", 0)), host.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0)
        Die("controller listen");
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("{\"port\": %d}\n", ntohs(address.sin_port));
    std::fflush(stdout);

    // The accept loop and the per-connection threads are detached. They end when the main thread
    // returns after stdin closes.
    std::thread([listener] {
        for (;;)
        {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::thread(ServeController, fd).detach();
        }
    }).detach();

    // Ends with its parent: the driver closes our stdin.
    char ignored[256];
    while (read(0, ignored, sizeof ignored) > 0)
    {
    }
    return 0;
}

// ---- round trips -----------------------------------------------------------

int RunRtt(const Args& args)
{
    // Measures sequential round trips of Command on one Link. Each sample covers the send through
    // the reply's "\r\n:" ending. The first `warmup` samples are discarded, so `count` samples
    // remain.
    const Link::Kind kind = KindOf(args.Text("kind", "tcp"));
    const long count = args.Int("count", 10000);
    const long warmup = args.Int("warmup", 500);
    Link link(kind, static_cast<int>(args.Int("port", 23)));
    // With --link the client first links through the broker, waiting for its "~", before the timed
    // loop.
    if (args.Has("link"))
        link.Request(LinkCooked(args.Text("address", "127.0.0.1")), "~", "link");

    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (long i = 0; i < warmup + count; ++i)
    {
        const auto start = Clock::now();
        link.Send(Command);
        if (!link.ReadUntil(ReplyEnd))
            Die("round trip " + std::to_string(i) + " got no reply");
        if (i >= warmup)
            samples.push_back(Micros(Clock::now() - start));
    }
    if (args.Has("dump"))
    {
        // Raw samples, so that the driver can merge interleaved rounds.
        FILE* out = std::fopen(args.Text("dump", "").c_str(), "w");
        if (!out)
            Die("cannot write the samples");
        for (double sample : samples)
            std::fprintf(out, "%.3f\n", sample);
        std::fclose(out);
    }
    const Percentiles p = Summarise(samples);
    std::printf("{\"count\": %ld, \"p50\": %.2f, \"p99\": %.2f, \"mean\": %.2f, \"max\": %.2f}\n", count, p.p50,
                p.p99, p.mean, p.max);
    return 0;
}

// ---- contention ------------------------------------------------------------

int RunContention(const Args& args)
{
    const int clients = static_cast<int>(args.Int("clients", 10));
    const long count = args.Int("count", 1000);
    const long warmup = args.Int("warmup", 20);
    const int port = static_cast<int>(args.Int("port", 23));
    const std::string address = args.Text("address", "127.0.0.1");
    // One descriptor per client plus a margin.
    RaiseDescriptorLimit(static_cast<rlim_t>(clients) + 64);

    // Two gates let the main thread take the start time after every client has connected and
    // warmed up, but before any timed command is sent. The connection and warm-up phase is
    // therefore outside the measured seconds.
    Gate ready(clients + 1);
    Gate go(clients + 1);
    std::vector<std::vector<double>> waits(static_cast<size_t>(clients));
    // When each command was sent and answered, to count the commands served while it waited.
    std::vector<std::vector<std::pair<Clock::time_point, Clock::time_point>>> spans(static_cast<size_t>(clients));
    std::vector<Clock::time_point> ends(static_cast<size_t>(clients));
    HandshakeSlots slots;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            const auto connected = slots.Connect(port);
            Link& link = *connected;
            link.Request(LinkCooked(address), "~", "link");
            for (long i = 0; i < warmup; ++i)
                link.Request(Command, ReplyEnd, "warm-up command");
            ready.Arrive();
            go.Arrive();
            auto& mine = waits[static_cast<size_t>(c)];
            auto& my_spans = spans[static_cast<size_t>(c)];
            mine.reserve(static_cast<size_t>(count));
            my_spans.reserve(static_cast<size_t>(count));
            for (long i = 0; i < count; ++i)
            {
                const auto start = Clock::now();
                link.Request(Command, ReplyEnd, "command");
                const auto end = Clock::now();
                mine.push_back(Micros(end - start));
                my_spans.emplace_back(start, end);
            }
            ends[static_cast<size_t>(c)] = Clock::now();
        });
    ready.Arrive();
    const auto start = Clock::now();
    go.Arrive();
    for (auto& thread : threads)
        thread.join();
    // The run ends when the last client finishes, so seconds spans the slowest client.
    const auto end = *std::max_element(ends.begin(), ends.end());

    std::vector<double> all;
    for (const auto& mine : waits)
        all.insert(all.end(), mine.begin(), mine.end());
    const Percentiles p = Summarise(all);
    const double seconds = std::chrono::duration<double>(end - start).count();

    // A fair queue serves at most one command of every other client while one waits.
    std::vector<Clock::time_point> answered;
    for (const auto& mine : spans)
        for (const auto& span : mine)
            answered.push_back(span.second);
    // For each command, the answers strictly after its send and strictly before its own answer are
    // counted by binary search in the sorted list. Its own answer, equal to the span's end, is
    // excluded by lower_bound. For example, with answers at 1, 3, 5, 7 and a span from 2 to 7,
    // from points at 3 and to at 7, giving 2 served.
    std::sort(answered.begin(), answered.end());
    std::vector<double> served;
    for (const auto& mine : spans)
        for (const auto& span : mine)
        {
            const auto from = std::upper_bound(answered.begin(), answered.end(), span.first);
            const auto to = std::lower_bound(answered.begin(), answered.end(), span.second);
            served.push_back(static_cast<double>(std::max<std::ptrdiff_t>(0, to - from)));
        }
    const Percentiles ahead = Summarise(served);
    std::printf("{\"clients\": %d, \"commands\": %zu, \"seconds\": %.4f, \"per_second\": %.1f, "
                "\"p50\": %.2f, \"p99\": %.2f, \"max_wait\": %.2f, \"served_while_waiting_max\": %.0f, "
                "\"served_while_waiting_p50\": %.0f, \"served_while_waiting_p99\": %.0f}\n",
                clients, all.size(), seconds, static_cast<double>(all.size()) / seconds, p.p50, p.p99, p.max,
                ahead.max, ahead.p50, ahead.p99);
    return 0;
}

// ---- fan-out ---------------------------------------------------------------

// Checks one subscriber's bytes against the two sequences the controller sent.
class StreamCheck
{
public:
    // Verifies a subscriber's byte stream incrementally. Bytes that are 0x00 or have the top bit
    // set belong to the record sequence, all others to the message sequence. Each is compared
    // against the frames MakeRecord and MakeMessage would produce, in order.
    explicit StreamCheck(unsigned frames_) : frames(frames_) {}

    void Feed(const unsigned char* bytes, size_t count)
    {
        // Checking stops at the first mismatch; good stays false from then on.
        for (size_t i = 0; i < count && good; ++i)
        {
            const unsigned char byte = bytes[i];
            if (byte == 0 || (byte & 0x80))
                good = Next(record, record_at, record_frame, RecordBytes, byte, true);
            else
                good = Next(message, message_at, message_frame, MessageBytes, byte, false);
        }
    }
    bool Good() const { return good; }
    // Complete only when every frame of both sequences has been matched in full.
    bool Complete() const { return record_frame == frames && message_frame == frames; }
    // Counts bytes matched so far across both sequences, partial frames included.
    size_t Bytes() const
    {
        return static_cast<size_t>(record_frame) * RecordBytes + record_at +
               static_cast<size_t>(message_frame) * MessageBytes + message_at;
    }

private:
    // Compares one byte with the next expected byte of one sequence. The expected frame is
    // regenerated each time a frame starts, at == 0, so only one frame per sequence is held. A
    // byte past the last frame, or any differing byte, fails.
    bool Next(unsigned char* expected, unsigned& at, unsigned& frame, unsigned size, unsigned char byte, bool is_record)
    {
        if (frame >= frames)
            return false;   // more than was sent
        if (at == 0)
        {
            if (is_record)
                MakeRecord(frame, expected);
            else
                MakeMessage(frame, expected);
        }
        if (expected[at] != byte)
            return false;
        if (++at == size)
        {
            at = 0;
            ++frame;
        }
        return true;
    }

    unsigned frames;
    unsigned char record[RecordBytes];
    unsigned char message[MessageBytes];
    unsigned record_at = 0, record_frame = 0, message_at = 0, message_frame = 0;
    bool good = true;
};

// Per-subscriber outcome: matched bytes, the time from first to last received chunk, and whether
// the stream was intact and complete, or closed by the peer.
struct SubscriberResult
{
    size_t bytes = 0;
    double seconds = 0;
    bool good = false;
    bool complete = false;
    bool closed = false;
};

// Connects `subscribers` TLS clients, each linked through the shell link line and subscribed with
// ESC M. A separate trigger client then asks the controller to stream. Each subscriber verifies
// what it receives with StreamCheck and records its own receive rate.
int RunFanout(const Args& args)
{
    const int subscribers = static_cast<int>(args.Int("subscribers", 1));
    const unsigned frames = static_cast<unsigned>(args.Int("frames", 1000));
    const long rate = args.Int("rate", 0);
    const int port = static_cast<int>(args.Int("port", 23));
    const std::string address = args.Text("address", "127.0.0.1");
    RaiseDescriptorLimit(static_cast<rlim_t>(subscribers) + 64);

    Gate ready(subscribers + 1);
    std::vector<SubscriberResult> results(static_cast<size_t>(subscribers));
    HandshakeSlots slots;
    std::vector<std::thread> threads;
    for (int s = 0; s < subscribers; ++s)
        threads.emplace_back([&, s] {
            const auto connected = slots.Connect(port);
            Link& link = *connected;
            link.Request(LinkShell(address), "~", "link");
            link.Request("\x1bM\r", "~", "subscribe");
            // Every subscriber is linked and subscribed before the trigger connects, so none can
            // miss the start of the stream.
            ready.Arrive();
            StreamCheck check(frames);
            std::vector<char> buffer(65536);
            Clock::time_point first{}, last{};
            auto& result = results[static_cast<size_t>(s)];
            while (check.Good() && !check.Complete())
            {
                // A 10-second silence ends the loop as incomplete; a close by the peer is recorded
                // separately.
                const int count = link.Receive(buffer.data(), static_cast<int>(buffer.size()), 10000);
                if (count < 0)
                    break;          // silence: bytes went missing
                if (count == 0)
                {
                    result.closed = true;
                    break;
                }
                last = Clock::now();
                if (first == Clock::time_point{})
                    first = last;
                check.Feed(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<size_t>(count));
            }
            result.bytes = check.Bytes();
            result.good = check.Good();
            result.complete = check.Complete();
            // Measured from the first to the last chunk received, so connection setup and the
            // trigger do not count.
            result.seconds = std::chrono::duration<double>(last - first).count();
        });
    ready.Arrive();

    Link trigger(Link::Tls, port);
    trigger.Request(LinkCooked(address), "~", "link");
    const auto start = Clock::now();
    // The wait covers only the ":" that acknowledges the trigger; the streamed bytes go to the
    // subscribers.
    trigger.Request("STREAM " + std::to_string(frames) + " " + std::to_string(rate) + "\r", ":", "stream");
    for (auto& thread : threads)
        thread.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> rates;
    int intact = 0, closed = 0;
    size_t total = 0;
    for (const auto& result : results)
    {
        // A subscriber that saw at most one chunk has zero span and is given rate 0.
        rates.push_back(result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds : 0);
        intact += result.good && result.complete;
        closed += result.closed;
        total += result.bytes;
    }
    // Sorted so that rates.front() is the slowest subscriber and rates[size/2] the median;
    // aggregate is all matched bytes over the wall time from the trigger.
    std::sort(rates.begin(), rates.end());
    std::printf("{\"subscribers\": %d, \"frames\": %u, \"offered_rate\": %ld, \"bytes_each\": %zu, "
                "\"rate_min\": %.0f, \"rate_median\": %.0f, \"aggregate\": %.0f, \"intact\": %d, \"closed\": %d, "
                "\"wall\": %.3f}\n",
                subscribers, frames, rate, static_cast<size_t>(frames) * FrameBytes, rates.front(),
                rates[rates.size() / 2], static_cast<double>(total) / wall, intact, closed, wall);
    return 0;
}

// The controller's own streaming rate, read straight from it: the ceiling of
// the fan-out figures, and the proof that the controller is not what limits them.
int RunStreamDirect(const Args& args)
{
    // Connects straight to the controller over plain TCP, so no link line is sent. The STREAM
    // request has rate 0, so the stream is unpaced.
    const unsigned frames = static_cast<unsigned>(args.Int("frames", 1000));
    const std::string host = args.Text("address", "127.0.0.1");
    Link link(Link::Tcp, static_cast<int>(args.Int("port", 0)), host.c_str());
    link.Send("STREAM " + std::to_string(frames) + " 0\r");
    // The expected bytes are the ":" acknowledgement followed by every frame exactly as the
    // controller sends it.
    std::vector<unsigned char> expected;
    expected.reserve(static_cast<size_t>(frames) * FrameBytes + 1);
    expected.push_back(':');
    unsigned char frame[FrameBytes];
    for (unsigned i = 0; i < frames; ++i)
    {
        MakeRecord(i, frame);
        MakeMessage(i, frame + RecordBytes);
        for (unsigned k = RecordBytes; k < FrameBytes; ++k)
            frame[k] |= 0x80;   // as the controller sends it
        expected.insert(expected.end(), frame, frame + FrameBytes);
    }
    std::vector<char> buffer(65536);
    size_t at = 0;
    bool good = true;
    Clock::time_point first{}, last{};
    while (good && at < expected.size())
    {
        const int count = link.Receive(buffer.data(), static_cast<int>(buffer.size()), 10000);
        if (count <= 0)
            break;
        last = Clock::now();
        // The clock starts with the stream, not with the ":" that comes 50 ms before it.
        if (first == Clock::time_point{} && at + static_cast<size_t>(count) > 1)
            first = last;
        // Every chunk must fit inside and match the expected bytes at the current offset.
        good = at + static_cast<size_t>(count) <= expected.size() &&
               std::memcmp(expected.data() + at, buffer.data(), static_cast<size_t>(count)) == 0;
        at += static_cast<size_t>(count);
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    // The reported byte count excludes the leading ":".
    std::printf("{\"frames\": %u, \"bytes\": %zu, \"rate\": %.0f, \"intact\": %d}\n", frames, at - 1,
                seconds > 0 ? static_cast<double>(at - 1) / seconds : 0.0, good && at == expected.size());
    return 0;
}

// ---- many idle clients -----------------------------------------------------

void WaitForLine()
{
    std::string ignored;
    std::getline(std::cin, ignored);
}

constexpr int ScaleClientsPerAddress = 200;

// Opens `tls` TLS clients with `parallel` threads, each proved working by an empty line answered
// with "~", and reports how long that took. After a line from the driver it opens `udp` UDP
// clients and counts the answers. All connections stay open until a second line arrives.
int RunScale(const Args& args)
{
    const int tls = static_cast<int>(args.Int("tls", 1000));
    const int udp = static_cast<int>(args.Int("udp", 1000));
    const int parallel = static_cast<int>(args.Int("parallel", 8));
    const int port = static_cast<int>(args.Int("port", 23));
    RaiseDescriptorLimit(static_cast<rlim_t>(tls + udp) + 256);

    std::vector<std::unique_ptr<Link>> links(static_cast<size_t>(tls));
    std::atomic<int> next{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t)
        threads.emplace_back([&] {
            // The shared atomic counter hands out each index exactly once across threads.
            for (int i = next++; i < tls; i = next++)
            {
                // The broker keeps at most 256 TLS clients of one address.
                const std::string source = "127.0.1." + std::to_string(1 + i / ScaleClientsPerAddress);
                auto link = std::make_unique<Link>(Link::Tls, port, "127.0.0.1", source.c_str());
                link->Request("\r", "~", "an empty line");
                links[static_cast<size_t>(i)] = std::move(link);
            }
        });
    for (auto& thread : threads)
        thread.join();
    const double tls_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"tls\": %d, \"tls_seconds\": %.4f}\n", tls, tls_seconds);
    std::fflush(stdout);
    WaitForLine();

    // Each UDP client is its own source port; all ask at once, then the answers are collected.
    std::vector<std::unique_ptr<Link>> datagrams;
    start = Clock::now();
    int answered = 0;
    constexpr int Batch = 100;   // stays well inside the socket buffers
    // Each batch of 100 sends first and reads after, so a batch's requests are outstanding
    // together. Unanswered clients count as 0 via ReadUntil's false.
    for (int first = 0; first < udp; first += Batch)
    {
        const int last = std::min(udp, first + Batch);
        for (int i = first; i < last; ++i)
        {
            datagrams.push_back(std::make_unique<Link>(Link::Udp, port));
            datagrams.back()->Send("\r");
        }
        for (int i = first; i < last; ++i)
            answered += datagrams[static_cast<size_t>(i)]->ReadUntil("~", 5000);
    }
    const double udp_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"udp\": %d, \"udp_answered\": %d, \"udp_seconds\": %.4f}\n", udp, answered, udp_seconds);
    std::fflush(stdout);
    WaitForLine();
    return 0;
}

// ---- reconnect storms ------------------------------------------------------

// One connection of a storm: connect, a full handshake (no session is ever
// offered), one line and its answer, close. False when any step failed.
bool StormConnection(int port, const std::string& line, const std::string& reply, bool& resumed)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = Loopback(port);
    bool good = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int on = 1;
    // Nagle is disabled so the single line leaves at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = nullptr;
    if (good)
    {
        ssl = SSL_new(ClientContext());
        SSL_set_fd(ssl, fd);
        good = SSL_connect(ssl) == 1;
    }
    // The answer proves that the server finished its side of the handshake too.
    if (good)
        good = SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0;
    std::string got;
    char buffer[512];
    // Reads until the accumulated text ends with `reply`; a read error or close fails the
    // connection.
    while (good && (got.size() < reply.size() || got.compare(got.size() - reply.size(), reply.size(), reply) != 0))
    {
        const int count = SSL_read(ssl, buffer, sizeof buffer);
        good = count > 0;
        if (good)
            got.append(buffer, static_cast<size_t>(count));
    }
    if (ssl)
    {
        resumed = SSL_session_reused(ssl) == 1;
        SSL_free(ssl);
    }
    close(fd);
    return good;
}

// Runs exactly `count` connections in all across `clients` threads. Each thread claims the next
// number and makes one full connection, handshake and exchange, until all are claimed. completed
// is count minus the failures.
int RunStorm(const Args& args)
{
    const int clients = static_cast<int>(args.Int("clients", 8));
    const long count = args.Int("count", 1000);
    const int port = static_cast<int>(args.Int("port", 23));
    const std::string line = args.Text("line", "\r");
    const std::string reply = args.Text("reply", "~");
    RaiseDescriptorLimit(static_cast<rlim_t>(clients) + 64);
    // Every handshake a full one: the client keeps no session to offer.
    SSL_CTX_set_session_cache_mode(ClientContext(), SSL_SESS_CACHE_OFF);

    std::atomic<long> next{0}, failed{0}, resumed{0};
    Gate go(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            go.Arrive();
            // next++ < count lets exactly `count` claims succeed in total, whatever the
            // interleaving of threads.
            while (next++ < count)
            {
                bool reused = false;
                if (!StormConnection(port, line, reply, reused))
                    ++failed;
                resumed += reused;
            }
        });
    go.Arrive();
    const auto start = Clock::now();
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long done = count - failed;
    std::printf("{\"clients\": %d, \"connections\": %ld, \"completed\": %ld, \"failed\": %ld, \"resumed\": %ld, "
                "\"seconds\": %.4f, \"per_second\": %.1f}\n",
                clients, count, done, failed.load(), resumed.load(), seconds, static_cast<double>(done) / seconds);
    return 0;
}

// The handshake's floor: how many signatures one core makes with the server's key.
int RunSign(const Args& args)
{
    const std::string path = args.Text("key", "");
    const double wanted = static_cast<double>(args.Int("seconds", 1));
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        Die("cannot read " + path);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key)
        Die("no private key in " + path);
    // Only the first byte is 1, the rest zero; its value does not matter for timing.
    unsigned char digest[32] = {1};
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
    long signatures = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (seconds < wanted)
    {
        for (int i = 0; i < 50; ++i)
        {
            // A new context is built per signature, so each measurement includes the per-operation
            // setup.
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
            size_t length = signature.size();
            if (!context || EVP_PKEY_sign_init(context) != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1 ||
                EVP_PKEY_sign(context, signature.data(), &length, digest, sizeof digest) != 1)
                Die("cannot sign");
            EVP_PKEY_CTX_free(context);
            ++signatures;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    EVP_PKEY_free(key);
    std::printf("{\"signatures\": %ld, \"seconds\": %.4f, \"per_second\": %.1f}\n", signatures, seconds,
                static_cast<double>(signatures) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        // A subcommand name is required; options follow it and are parsed by Args.
        std::fprintf(stderr, "usage: bench_tool controller|rtt|contention|fanout|stream-direct|scale|storm|sign [--option value]...\n");
        return 2;
    }
    // A peer the broker closed (a subscriber left too far behind) is counted, not fatal:
    // TLS writes to it must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string command = argv[1];
    // Options are parsed from argv[2] on, after the subcommand name.
    const Args args(argc, argv, 2);
    if (command == "controller")
        return RunController(args);
    if (command == "rtt")
        return RunRtt(args);
    if (command == "contention")
        return RunContention(args);
    if (command == "fanout")
        return RunFanout(args);
    if (command == "scale")
        return RunScale(args);
    if (command == "stream-direct")
        return RunStreamDirect(args);
    if (command == "storm")
        return RunStorm(args);
    if (command == "sign")
        return RunSign(args);
    std::fprintf(stderr, "bench_tool: unknown command %s\n", command.c_str());
    return 2;
}
