// Start-up options that cannot be parsed for want of memory are a shortage,
// which main reports in one line with status 1, not an option error (255, silent).

#include "broker/korvo.hpp"
#include "failing_allocations.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{
    // The options end in a wrong one, so that no run ever starts a server thread.
    TEST(KorvoStart, AFailedAllocationWhileParsingIsAShortageNotAnOptionError)
    {
        const std::string options = " -l 127.0.0.1 -l 10.0.0.1 --listen 127.0.0.2 -l";
        {
            Korvo korvo;
            ASSERT_EQ(korvo.Start(options), -1) << "the options are wrong without any failure";
        }
        // The options library leaks the value it was handed when adding its
        // option fails; a start that fails ends the process, so that is all.
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler leaks_of_failed_starts;
#endif
        int failed = 0;
        for (long n = 0; n < 5000; ++n)
        {
            Korvo korvo;
            int result = 0;
            bool shortage = false;
            FailingAllocations::FailNth(n);
            try
            {
                result = korvo.Start(options);
            }
            catch (const std::bad_alloc&)
            {
                shortage = true;
            }
            if (!FailingAllocations::Disarm())
            {
                EXPECT_EQ(result, -1);
                break;
            }
            ++failed;
            EXPECT_TRUE(shortage) << "allocation " << n << " failed, Start returned " << result;
        }
        EXPECT_GT(failed, 10);
    }
}
