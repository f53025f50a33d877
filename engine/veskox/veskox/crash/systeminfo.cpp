/*
 * Answers questions about the host from the platform layer's figures, deriving the used memory
 * amounts by subtraction and remembering the answers to the two system checks.
 */
#include "veskox/crash/systeminfo.h"

#include "platform/cpuinfo.h"
#include "platform/virtualmemory.h"

#include <atomic>
#include <cctype>

namespace vko {

void memory_status(MemoryStatus &out)
{
    out = MemoryStatus();
    const platform::MemoryStatus figures = platform::memory_status();
    out.total_physical = figures.total_physical;
    out.available_physical = figures.available_physical;
    out.used_physical = figures.total_physical - figures.available_physical;
    out.total_virtual = figures.total_virtual;
    out.available_virtual = figures.available_virtual;
    out.used_virtual = figures.total_virtual - figures.available_virtual;
}

bool is_vista_or_later()
{
    // Only a success is stored, so once a kernel release has been read, later calls skip the
    // query.
    static std::atomic<bool> known{false};
    if (known.load())
        return true;
    if (platform::kernel_release().empty())
        return false;
    known.store(true);
    return true;
}

bool is_wow64()
{
    // Evaluated once. With 8-byte pointers the first test already fails and the machine name is
    // not asked for.
    static const bool wow64 = sizeof(void *) == 4 && platform::machine_name() == "x86_64";
    return wow64;
}

std::string to_upper(const std::string &text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        result.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return result;
}

} // namespace vko
