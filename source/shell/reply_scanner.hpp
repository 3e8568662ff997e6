#pragma once

// Recognises the end of a controller reply in cooked mode by its last bytes.
struct ReplyScanner
{
    int count = 0;
    int last_cr = -1;
    int last_lf = -1;
    int last_sub = -1;
    int last_gt = -1;
    int last_colon = -1;
    int last_question = -1;

    void Reset() { *this = ReplyScanner(); }

    // Counts the bytes; true when everything counted since the last reset
    // ends like a complete reply. Only the end of each call is tested.
    bool Scan(const unsigned char* bytes, unsigned size);
};
