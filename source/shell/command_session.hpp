#pragma once

#include "broker/backlog.hpp"
#include "broker/request.hpp"
#include "shell/reply_scanner.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <list>
#include <string>
#include <vector>

class CommandLine;
class Requestor;
class Resource;
class ResourceRegistry;
class ShellServices;

// The client-facing byte protocol: shell lines, escapes, raw and cooked
// pass-through, and the one path by which bytes reach the client.
class CommandSession
{
public:
    enum ModeValue { Shell = 0, Raw = 1, Cooked = 2 };

    // A line that grows past this without its terminator is refused.
    static constexpr std::size_t MaxLine = 64 * 1024;

    CommandSession(Requestor& requestor, ResourceRegistry& registry, ShellServices& services);

    void Input(const unsigned char* bytes, unsigned count);
    void Respond(int code, const std::string& text);
    void Write(const unsigned char* bytes, unsigned count, bool unsolicited, bool binary);
    void Reply(bool final, const std::string& text, int code);
    void Grant(boost::shared_ptr<Request> request, boost::shared_ptr<Resource> resource);
    // Ends the serving of this client (ESC C, the close): an answer still due
    // goes to nobody.
    void Reset();
    void Link(unsigned id);
    void Unlink();
    void SetMessages(bool on);
    void SetDataRecords(bool on);
    void SetInterrupts(bool on);

    int Mode() const { return mode; }
    unsigned LinkId() const { return link; }
    bool Messages() const { return messages; }
    bool DataRecords() const { return data_records; }
    bool Interrupts() const { return interrupts; }
    bool IsLinked() const { return link != 0; }
    const std::string& LastError() const { return last_error; }
    unsigned Pass() const { return pass; }
    // What this client has sent towards controllers that has not reached them.
    Backlog& Queued() { return *backlog; }
    // Nothing that closing the client would lose: no subscription, no device
    // held, nothing on its way to a controller. A mode or a link alone is not
    // something to lose: the client gets it back by asking again.
    bool IsIdle() const;

private:
    bool Escape();
    void ExecuteLine(const std::vector<unsigned char>& bytes);

    // The command table (command_table.cpp): a command word to its row, the
    // row to one of the commands below, and the one error path.
    struct Command;
    static const Command commands[];
    void Dispatch(std::vector<std::string> words);
    // The reason kept for "te", and a lone backslash.
    void Fail(const std::string& reason);
    // The connection commands (connection_commands.cpp).
    void LinkCommand(const CommandLine& line);
    void OpenCommand(const CommandLine& line);
    void CloseCommand(const CommandLine& line);
    void QuitCommand(const CommandLine& line);
    void AdminCommand(const CommandLine& line);
    void TeCommand(const CommandLine& line);
    void CtrlCommand(const CommandLine& line);
    // The service commands (service_commands.cpp).
    void NoipCommand(const CommandLine& line);
    void AssignCommand(const CommandLine& line);
    void ResourcesCommand(const CommandLine& line);
    void PingCommand(const CommandLine& line);
    void ServerinfoCommand(const CommandLine& line);
    void ServerstatusCommand(const CommandLine& line);
    void ServersCommand(const CommandLine& line);
    void PublishCommand(const CommandLine& line);
    void ConnectionsCommand(const CommandLine& line);

    // The reply has ended: the next holder's turn.
    void EndReply();
    // Ends the serving; what the controller still owes goes to `recipient`.
    void LetGo(const boost::weak_ptr<Requestor>& recipient);
    // Bytes for the held controller, after which an answer is due.
    void WriteHeld(Resource& resource, const unsigned char* bytes, unsigned count, Backlog::Ticket ticket);
    // Raw bytes collected in this read go before a change of mode.
    void FlushRawLine();
    void FollowAnswer(const unsigned char* bytes, unsigned count, bool record);

    void Append(unsigned char byte);
    // Sends a data request to the controller `id`; one that cannot be sent is
    // answered with an error.
    void SendData(const unsigned char* bytes, unsigned count, unsigned id);
    void FlushRaw();
    void SendHeldRaw();
    struct RawHold;
    RawHold* FindHold(unsigned id);
    // Writes (or, in shell mode, drops) the raw reads held for the granting controller.
    void EndHold(const boost::shared_ptr<Request>& request, Resource& resource);
    bool WouldOverflow(const unsigned char* bytes, unsigned count) const;
    void SendAction(Request::Action action, bool on, bool& flag);
    void Send(const std::string& text);

    int mode = Shell;
    unsigned link = 0;
    bool messages = false;
    bool interrupts = false;
    bool data_records = false;
    Requestor& requestor;
    ResourceRegistry& registry;
    ShellServices& services;
    std::vector<unsigned char> line;
    const std::string ok_marker = "~";
    const std::string error_marker = "\\";
    unsigned pass = 0;
    unsigned char current = 0;
    unsigned char previous = 0;
    boost::weak_ptr<Resource> held;
    boost::shared_ptr<Request> pending;
    ReplyScanner scanner;
    // Whether the held controller still owes us an answer: set by each write
    // to it, cleared by what it sends back once that ends like a reply. Counted
    // in every mode, so that an answer read in shell or raw mode counts as
    // ended too.
    bool awaiting = false;
    ReplyScanner answer;
    std::string last_error;
    const std::string tcp_text = "tcp";
    const std::string tty_text = "tty";
    const std::string pci_text = "pci";
    bool mdns;
    // Set after an overlong line: input is dropped up to its terminator.
    bool discarding = false;
    boost::shared_ptr<Backlog> backlog;
    struct HeldChunk
    {
        std::vector<unsigned char> bytes;
        Backlog::Ticket ticket;
    };
    // One per controller that a request of ours still waits on. Raw reads bound
    // for it that come meanwhile wait here, in order, and are written right
    // after our next grant there: never behind our own hold, never to another
    // controller.
    struct RawHold
    {
        unsigned id;
        // The last request we sent there; until it is granted something of ours waits.
        boost::weak_ptr<Request> last;
        // A list: nothing allocated while empty, as it is for nearly every client.
        std::list<HeldChunk> chunks;
    };
    // A vector: a cooked client's one entry comes and goes with each command
    // without an allocation once the room is there.
    std::vector<RawHold> raw_holds;
};
