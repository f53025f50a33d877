/*
 * Resolves a host name to one IPv4 address on a detached thread while the caller polls an atomic
 * state. The thread and the caller share ownership of the lookup, so whichever lets go last
 * destroys it. run() and fail() write the answer or the error first and the state last, so whoever
 * has seen FOUND or NOT_FOUND may read what belongs to it.
 */
#include "platform/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace vko::platform {

namespace {

class ThreadLookup final : public HostLookup {
public:
    // Pairs with the release stores in run() and fail(): seeing FOUND also makes the plain
    // _address visible.
    State state() const override { return _state.load(std::memory_order_acquire); }
    uint32_t address() const override { return _address; }
    std::string error() const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _error;
    }

    void run(const std::string &name)
    {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        if (result == 0 && found && found->ai_addr && found->ai_addr->sa_family == AF_INET) {
            _address = ntohl(reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr);
            freeaddrinfo(found);
            _state.store(State::FOUND, std::memory_order_release);
            return;
        }
        // A successful call whose first entry is unusable still leaves a list to free.
        if (found)
            freeaddrinfo(found);
        fail(result == 0 ? "no IPv4 address" : gai_strerror(result));
    }

    void fail(const std::string &error)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _error = error;
        }
        _state.store(State::NOT_FOUND, std::memory_order_release);
    }

private:
    std::atomic<State> _state{State::PENDING};
    uint32_t _address = 0;   // written before the state says FOUND
    mutable std::mutex _mutex;
    std::string _error;
};

} // namespace

std::shared_ptr<HostLookup> HostLookup::start(const std::string &name)
{
    auto lookup = std::make_shared<ThreadLookup>();
    // The thread holds its own reference: a caller that gives up on the
    // lookup never waits for the resolver.
    try {
        std::thread([lookup, name] { lookup->run(name); }).detach();
    } catch (const std::system_error &error) { // out of threads: this name is not looked up
        lookup->fail(error.what());
    }
    return lookup;
}

} // namespace vko::platform
