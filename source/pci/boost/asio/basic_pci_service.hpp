/*
 * Runs each blocking device read and write on a thread of its own, one io_context and thread for
 * reads and another for writes, and posts each handler back to the io_context the service is
 * attached to. An async call wraps the caller's buffers and handler in a ReadOp or WriteOp
 * together with a weak pointer to the implementation and a work guard on the owner loop. The op
 * runs on its thread, locks the implementation, makes the blocking call and hands error and count
 * to Complete. Construct must run before any other call on an implementation, and Open and Reset
 * run directly on the caller's thread.
 */
#pragma once

// The PCI card's asynchronous service: blocking device calls on two threads of
// its own, completions posted back to the event loop it is attached to.

#include "pci/basic_pci_implementation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <string>
#include <utility>

template <typename Implementation>
class BasicPciService : public boost::asio::io_context::service
{
public:
    static boost::asio::io_context::id id;

    using implementation_type = boost::shared_ptr<Implementation>;

    // The threads start running here, so each loop and its work guard must already exist: the
    // member order below gives that.
    explicit BasicPciService(boost::asio::io_context& owner)
        : boost::asio::io_context::service(owner),
          read_work(read_loop.get_executor()),
          read_thread([this] { read_loop.run(); }),
          write_work(write_loop.get_executor()),
          write_thread([this] { write_loop.run(); })
    {
    }

    // Operations still queued are dropped; a call inside the driver ends first.
    // Must run on neither of the service's threads: a thread cannot join itself.
    ~BasicPciService() override
    {
        // Without the guards gone, run() would never return and the joins would wait forever;
        // stop() makes it return without running what is still queued.
        read_work.reset();
        write_work.reset();
        read_loop.stop();
        write_loop.stop();
        read_thread.join();
        write_thread.join();
    }

    // The service outlives its loop's shutdown: queued operations belong to
    // threads that the destructor stops.
    void shutdown_service() {}

    // A shared pointer, so that queued operations can hold only weak references to it.
    void Construct(implementation_type& implementation) { implementation = boost::make_shared<Implementation>(); }

    void Destroy(implementation_type& implementation)
    {
        // An empty pointer is allowed, so Destroy may follow a failed or missing Construct.
        if (implementation)
            implementation->Destroy();
        // An operation that is queued when this runs fails to lock the pointer and completes with
        // operation_aborted; one already inside the driver keeps its own strong copy until its
        // call returns.
        implementation.reset();
    }

    void Open(implementation_type& implementation, const std::string& path, boost::system::error_code& error)
    {
        implementation->Open(path, error);
    }

    void Open(implementation_type& implementation, const std::string& path)
    {
        boost::system::error_code error;
        // The error-code overload does the work; this one only turns a set code into an exception.
        Open(implementation, path, error);
        if (error)
            throw boost::system::system_error(error);
    }

    void Close(implementation_type& implementation) { implementation->Close(); }

    void Reset(implementation_type& implementation, boost::system::error_code& error)
    {
        implementation->Reset(error);
    }

    void Reset(implementation_type& implementation)
    {
        boost::system::error_code error;
        Reset(implementation, error);
        if (error)
            throw boost::system::system_error(error);
    }

    // The bytes must stay valid until the handler (error code, count) has run.
    template <typename Handler>
    void AsyncWriteSome(implementation_type& implementation, const unsigned char* bytes, std::size_t count,
                        Handler handler)
    {
        // On the single write thread, writes run one at a time in the order they were posted,
        // while reads may run at the same time.
        boost::asio::post(write_loop,
                          WriteOp<Handler>(implementation, get_io_context(), bytes, count, std::move(handler)));
    }

    // The buffer and the status byte must stay valid until the handler has run.
    template <typename Handler>
    void AsyncReadSome(implementation_type& implementation, unsigned char* buffer, std::size_t size,
                       unsigned char* status, Handler handler)
    {
        boost::asio::post(read_loop,
                          ReadOp<Handler>(implementation, get_io_context(), buffer, status, size, std::move(handler)));
    }

private:
    struct OpBase
    {
        OpBase(const implementation_type& implementation_, boost::asio::io_context& owner_)
            : implementation(implementation_), owner(&owner_), work(owner_.get_executor())
        {
        }

        template <typename Handler>
        void Complete(Handler& handler, const boost::system::error_code& error, std::size_t count)
        {
            // The handler is moved into the posted lambda, so it runs on the owner loop and not on
            // a service thread.
            boost::asio::post(*owner, [handler = std::move(handler), error, count]() mutable {
                handler(error, count);
            });
        }

        // Queued operations must not keep a closed node's implementation alive.
        boost::weak_ptr<Implementation> implementation;
        boost::asio::io_context* owner;
        // The owner loop keeps running while an operation is queued or in progress.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    };

    template <typename Handler>
    struct WriteOp : OpBase
    {
        WriteOp(const implementation_type& implementation_, boost::asio::io_context& owner_,
                const unsigned char* bytes_, std::size_t count_, Handler handler_)
            : OpBase(implementation_, owner_), bytes(bytes_), count(count_), handler(std::move(handler_))
        {
        }

        void operator()() { Perform(); }

        void Perform()
        {
            boost::system::error_code error;
            std::size_t written = 0;
            // The strong pointer lives until the end of this statement, so the implementation
            // cannot be freed while Write runs.
            if (implementation_type strong = this->implementation.lock())
                written = strong->Write(bytes, count, error);
            else
                error = boost::asio::error::operation_aborted;
            this->Complete(handler, error, written);
        }

        const unsigned char* bytes;
        std::size_t count;
        Handler handler;
    };

    template <typename Handler>
    struct ReadOp : OpBase
    {
        ReadOp(const implementation_type& implementation_, boost::asio::io_context& owner_, unsigned char* buffer_,
               unsigned char* status_, std::size_t size_, Handler handler_)
            : OpBase(implementation_, owner_), buffer(buffer_), status(status_), size(size_),
              handler(std::move(handler_))
        {
        }

        void operator()() { Perform(); }

        void Perform()
        {
            boost::system::error_code error;
            std::size_t got = 0;
            if (implementation_type strong = this->implementation.lock())
                got = strong->Read(status, buffer, size, error);
            else
                error = boost::asio::error::operation_aborted;
            this->Complete(handler, error, got);
        }

        unsigned char* buffer;
        unsigned char* status;
        std::size_t size;
        Handler handler;
    };

    // Nothing is torn down when the owner loop shuts down: the threads are stopped only by the
    // destructor.
    void shutdown() override { shutdown_service(); }

    boost::asio::io_context read_loop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> read_work;
    boost::thread read_thread;
    boost::asio::io_context write_loop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> write_work;
    boost::thread write_thread;
};

// One id per Implementation type, by which use_service finds or creates the single instance on a
// loop.
template <typename Implementation>
boost::asio::io_context::id BasicPciService<Implementation>::id;

// The I/O object comes with its service.
#include "pci/boost/asio/basic_pci.hpp"
