// When the clients that left have freed enough to give memory back: the halvings
// of a crowd that leaves, and none for the few that come and go meanwhile.

#include "broker/crowd_count.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace
{
    // Removes clients one by one down to `until`; the numbers held at which memory was given back.
    std::vector<std::size_t> Leave(CrowdCount& count, std::size_t until)
    {
        std::vector<std::size_t> gave_back;
        while (count.Held() > until)
            if (count.Remove())
            {
                gave_back.push_back(count.Held());
                count.GaveBack();
            }
        return gave_back;
    }

    TEST(CrowdCount, ACrowdThatLeavesGivesBackAtEachHalvingDownToItsLast)
    {
        CrowdCount count(8);
        for (int i = 0; i < 7; ++i)
            count.Add();
        EXPECT_EQ(Leave(count, 0), std::vector<std::size_t>{}) << "fewer than a crowd";

        for (int i = 0; i < 20; ++i)
            count.Add();
        EXPECT_EQ(Leave(count, 0), (std::vector<std::size_t>{10, 5, 2, 1}));

        // The crowd is over: clients that come and go cost no give-back, while
        // one comes, nor while a few stay.
        for (int round = 0; round < 3; ++round)
        {
            count.Add();
            EXPECT_FALSE(count.Remove());
        }
        for (int i = 0; i < 3; ++i)
            count.Add();
        EXPECT_EQ(Leave(count, 0), std::vector<std::size_t>{});

        // A crowd that gathers again is watched again, from where it stood.
        for (int i = 0; i < 12; ++i)
            count.Add();
        EXPECT_EQ(Leave(count, 2), (std::vector<std::size_t>{6, 3}));
    }
}
