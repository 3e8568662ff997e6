#include "broker/reply_stream.hpp"

#include <algorithm>

ReplyStream::ReplyStream()
{
    // A record, the text and the messages: more only when records pile up in one chunk.
    deliveries.reserve(4);
}

const ReplyStream::Deliveries& ReplyStream::Parse(const unsigned char* chunk, unsigned count, bool holder, bool raw)
{
    deliveries.clear();
    if (count == 0)
        return deliveries;
    if (holder && raw)
    {
        deliveries.push_back({Target::Holder, chunk, count, false});
        return deliveries;
    }

    // The buffers hold one chunk.
    count = std::min(count, BufferSize);
    message_count = 0;
    response_begin = 0;
    response_count = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        const unsigned char byte = chunk[i];
        const bool complete = AdvanceRecord(byte);
        if (record_state != 0)
        {
            AddResponse(byte);
            if (!complete)
                continue;
            record_state = 0;
            record_left = -1;
            // Without a holder the record leaves with the text, at the end.
            if (holder)
            {
                deliveries.push_back({Target::Holder, response_buffer + response_begin,
                                      static_cast<unsigned>(response_count), true});
                response_begin += response_count;
                response_count = 0;
            }
        }
        else if (byte & 0x80)
            message_buffer[message_count++] = byte & 0x7F;
        else
            AddResponse(byte);
    }

    CutMarker();

    if (response_count != 0)
        deliveries.push_back({holder ? Target::Holder : Target::Messages, response_buffer + response_begin,
                              static_cast<unsigned>(response_count), false});
    if (message_count != 0)
        deliveries.push_back({Target::Messages, message_buffer, static_cast<unsigned>(message_count), false});
    return deliveries;
}

bool ReplyStream::AdvanceRecord(unsigned char byte)
{
    switch (record_state)
    {
    case 0:
        if ((byte & 0xE8) == 0x80)
            record_state = 1;
        return false;
    case 1:
        record_state = 2;
        return false;
    case 2:
        record_left = byte;
        record_state = 3;
        return false;
    case 3:
        record_left = record_left + 256 * byte - 3;
        record_state = 4;
        // A length below 4 would never count down to 0: the record ends here.
        return record_left <= 0;
    default:
        --record_left;
        return record_left == 0;
    }
}

// Text holding the marker 0x50 0x11 0x01 before any ':' goes, up to its zero
// byte and the byte after that, and the chunk's message characters with it.
void ReplyStream::CutMarker()
{
    const unsigned char* begin = response_buffer + response_begin;
    const unsigned char* end = begin + response_count;
    const unsigned char* text_end = std::find(begin, end, 0);
    static const unsigned char marker[] = {0x50, 0x11, 0x01};
    const unsigned char* found = std::search(begin, text_end, marker, marker + 3);
    if (found == text_end)
        return;
    const unsigned char* colon = std::find(begin, text_end, ':');
    if (colon != text_end && found > colon)
        return;
    const int cut = std::min(static_cast<int>(text_end - begin) + 2, response_count);
    response_begin += cut;
    response_count -= cut;
    message_count = 0;
}
