#pragma once

#include <algorithm>
#include <cstddef>

// Clients counted as they come and go, to tell when those that left have freed
// enough to give back to the system. Once `crowd` of them were held at once,
// that is each time their number has halved since memory was last given back,
// down to the last of them; then the crowd is over until one gathers again.
class CrowdCount
{
public:
    explicit CrowdCount(std::size_t crowd) : crowd(crowd) {}

    void Add()
    {
        high = std::max(high, ++held);
        if (high >= crowd)
            leaving = true;
    }
    // True when memory is to be given back now.
    bool Remove()
    {
        if (held != 0)
            --held;
        return leaving && held * 2 <= high;
    }
    // Memory was given back: halving counts from what is held now.
    void GaveBack()
    {
        high = held;
        leaving = leaving && high > 1;
    }

    std::size_t Held() const { return held; }

private:
    std::size_t crowd;
    std::size_t held = 0;
    // The most held at once since memory was last given back.
    std::size_t high = 0;
    bool leaving = false;
};
