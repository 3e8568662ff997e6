#pragma once

// A TCP controller on loopback for a broker in the test's own process: it
// answers each command (up to a carriage return) with " COMMAND ok\r\n:",
// passes over the broker's line feeds, and sends bytes of its own when told.
// One thread and loop of its own, stopped with the object.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackController
{
public:
    // Port 0 lets the system choose a free port. The work guard keeps io.run from returning while
    // nothing is pending, so the thread lives until the destructor resets the guard.
    LoopbackController()
        : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          work(boost::asio::make_work_guard(io))
    {
        Accept();
        thread = std::thread([this] { io.run(); });
    }

    ~LoopbackController()
    {
        // Closing the sockets ends their pending reads with errors. Once the guard is gone, run
        // returns after those handlers drain, which lets join finish.
        boost::asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            for (const auto& connection : connections)
                connection->socket.close(ignored);
            work.reset();
        });
        thread.join();
    }

    unsigned short Port() const { return acceptor.local_endpoint().port(); }
    int Accepted() const { return accepted; }

    // To every connection open now.
    void Send(const std::string& bytes)
    {
        // The bytes are captured by value because the caller's string may be gone by the time the
        // loop runs this. Only connections still in the list at that moment get them.
        boost::asio::post(io, [this, bytes] {
            for (const auto& connection : connections)
                Write(connection, bytes);
        });
    }

    std::vector<std::string> Commands()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

private:
    // Owned jointly by the list and by each pending handler, so it outlives its removal from the
    // list. The line field carries a command that arrives split across reads.
    struct Connection
    {
        explicit Connection(boost::asio::io_context& io) : socket(io) {}
        boost::asio::ip::tcp::socket socket;
        char buffer[512];
        std::string line;
    };

    void Accept()
    {
        auto connection = boost::make_shared<Connection>(io);
        // A new Connection is made for each accept. An error, such as the acceptor being closed,
        // stops the chain.
        acceptor.async_accept(connection->socket, [this, connection](const boost::system::error_code& error) {
            if (error)
                return;
            ++accepted;
            connections.push_back(connection);
            Read(connection);
            Accept();
        });
    }

    void Read(const boost::shared_ptr<Connection>& connection)
    {
        connection->socket.async_read_some(
            boost::asio::buffer(connection->buffer),
            [this, connection](const boost::system::error_code& error, std::size_t count) {
                if (error)
                {
                    // The handler's own pointer keeps the connection alive until it returns.
                    connections.remove(connection);
                    return;
                }
                // For example, the bytes "AB\r\n" record the command "AB" and write " AB ok\r\n:".
                // A lone "\r" records an empty command.
                for (std::size_t i = 0; i < count; ++i)
                {
                    const char c = connection->buffer[i];
                    if (c == '\n')
                        continue;
                    if (c != '\r')
                    {
                        connection->line += c;
                        continue;
                    }
                    {
                        const std::lock_guard<std::mutex> lock(mutex);
                        commands.push_back(connection->line);
                    }
                    Write(connection, " " + connection->line + " ok\r\n:");
                    connection->line.clear();
                }
                Read(connection);
            });
    }

    static void Write(const boost::shared_ptr<Connection>& connection, const std::string& bytes)
    {
        // The handler holds both the connection and the copied bytes, so the buffer stays valid
        // until async_write completes. Write errors are dropped.
        const auto copy = boost::make_shared<std::string>(bytes);
        boost::asio::async_write(connection->socket, boost::asio::buffer(*copy),
                                 [connection, copy](const boost::system::error_code&, std::size_t) {});
    }

    // The io context is declared first so it is built before the acceptor and guard that use it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::list<boost::shared_ptr<Connection>> connections;
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::vector<std::string> commands;
    std::thread thread;
};
