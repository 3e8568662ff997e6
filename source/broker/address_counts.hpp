#pragma once

#include <string>
#include <unordered_map>

// Connections counted in all and per client address, for the bounds that give
// each address its share.
class AddressCounts
{
public:
    // Counts one more from the address; false, counting nothing, when it has its share already.
    bool Add(const std::string& address, int share);
    void Remove(const std::string& address);

    int Count() const { return total; }
    int Count(const std::string& address) const;

private:
    std::unordered_map<std::string, int> per_address;   // only addresses with one or more
    int total = 0;
};
