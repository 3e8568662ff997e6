/*
 * Records, across calls, the 1-based stream position of the latest CR, LF, SUB, '>', ':' and '?',
 * then checks whether the stream so far ends as a reply: a lone first marker byte, or a marker
 * after the line end its kind needs.
 */
#include "shell/reply_scanner.hpp"

bool ReplyScanner::Scan(const unsigned char* bytes, unsigned size)
{
    for (unsigned i = 0; i < size; ++i)
    {
        ++count;
        switch (bytes[i])
        {
        case 0x0D: last_cr = count; break;
        case 0x0A: last_lf = count; break;
        case 0x1A: last_sub = count; break;
        case '>': last_gt = count; break;
        case ':': last_colon = count; break;
        case '?': last_question = count; break;
        default: break;
        }
    }

    const long long n = count;
    if (n == 1 && (last_colon == 1 || last_question == 1 || last_gt == 1))
        return true;
    // For example, CR LF ':' as the whole stream gives count 3, last_cr 1, last_lf 2 and
    // last_colon 3, so it returns true.
    if (last_colon == n &&
        ((last_lf == n - 1 && last_cr == n - 2) || last_sub == n - 1 || last_cr == n - 1))
        return true;
    if (last_gt == n && last_lf == n - 1 && last_cr == n - 2)
        return true;
    if (last_question == n && last_lf == n - 1)
        return true;
    return false;
}
