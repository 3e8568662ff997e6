#pragma once

#include <boost/system/system_error.hpp>

#include <new>
#include <stdexcept>

// A failure that most likely passes: memory or descriptors ran short, or the
// settings could not be read just now. Work that fails so is tried again
// later, where there is a later.
struct ShortageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

inline bool IsShortage(const std::exception& error)
{
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
        dynamic_cast<const ShortageError*>(&error) != nullptr)
        return true;
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    if (system == nullptr)
        return false;
    const boost::system::error_code code = system->code();
    return code == boost::system::errc::not_enough_memory || code == boost::system::errc::no_buffer_space ||
           code == boost::system::errc::too_many_files_open ||
           code == boost::system::errc::too_many_files_open_in_system;
}
