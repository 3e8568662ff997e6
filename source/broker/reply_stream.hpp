#pragma once

#include <vector>

// What a controller sends back, split by its framing: reply text and data
// records for the client that holds the device, unsolicited message
// characters for the message subscribers. Bytes in, deliveries out: the
// resource hands them to its clients.
class ReplyStream
{
public:
    // A chunk is at most this long; every kind reads at most this much.
    static constexpr unsigned BufferSize = 512;

    enum class Target
    {
        Holder,     // the client that holds the device
        Messages    // the subscribers of unsolicited messages
    };

    struct Delivery
    {
        Target to;
        const unsigned char* bytes;
        unsigned count;
        bool binary;    // a data record, completed in this chunk
    };
    using Deliveries = std::vector<Delivery>;

    ReplyStream();

    // One chunk, in the order its pieces are to be handed on: each record as it
    // completes, then the reply text, then the message characters. Without a
    // holder, records stay in the text and the text goes to the subscribers.
    // A raw holder gets the chunk as it is, and the parser's state is left as
    // it was. The deliveries and their bytes are valid until the next call.
    const Deliveries& Parse(const unsigned char* chunk, unsigned count, bool holder, bool raw);

    int RecordState() const { return record_state; }
    int RecordLeft() const { return record_left; }

private:
    // Moves the record parser on by one byte; true when the byte ends a record.
    bool AdvanceRecord(unsigned char byte);
    void AddResponse(unsigned char byte) { response_buffer[response_begin + response_count++] = byte; }
    void CutMarker();

    // Carried from chunk to chunk until a record completes.
    int record_state = 0;
    int record_left = -1;
    // One chunk's pieces. A record handed on mid-chunk keeps its bytes where
    // they are: the reply text after it starts at response_begin.
    unsigned char message_buffer[BufferSize];
    int message_count = 0;
    unsigned char response_buffer[BufferSize];
    int response_begin = 0;
    int response_count = 0;
    Deliveries deliveries;
};
