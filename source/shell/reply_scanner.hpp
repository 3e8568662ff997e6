#pragma once

// Recognises the end of a controller reply in cooked mode by its last bytes.
struct ReplyScanner
{
    // 64 bits: a reply that never ends may run past 2^31 bytes.
    long long count = 0;
    long long last_cr = -1;
    long long last_lf = -1;
    long long last_sub = -1;
    long long last_gt = -1;
    long long last_colon = -1;
    long long last_question = -1;

    void Reset() { *this = ReplyScanner(); }

    // Counts the bytes; true when everything counted since the last reset
    // ends like a complete reply. Only the end of each call is tested.
    bool Scan(const unsigned char* bytes, unsigned size);
};
