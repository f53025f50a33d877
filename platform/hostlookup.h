#pragma once

// Host names looked up off the calling thread: the resolver may wait on the
// network for seconds, which a frame never does. The lookup runs on a thread
// of its own that outlives an abandoned lookup and then drops its answer.

#include <cstdint>
#include <memory>
#include <string>

namespace vko::platform {

class HostLookup {
public:
    enum class State { PENDING, FOUND, NOT_FOUND };

    // Starts looking up the IPv4 address of the name.
    static std::shared_ptr<HostLookup> start(const std::string &name);

    HostLookup() = default;
    virtual ~HostLookup() = default;

    virtual State state() const = 0;
    // Host byte order; only once FOUND.
    virtual uint32_t address() const = 0;
    // Why the name was not found; only once NOT_FOUND.
    virtual std::string error() const = 0;
};

} // namespace vko::platform
