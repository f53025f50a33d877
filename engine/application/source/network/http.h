#pragma once

// The scripts' HTTP/1.0 client: GET requests over the engine's sockets,
// advanced once a frame without ever waiting on the network (host names are
// looked up off the main thread; connects and reads do not block). Each request ends with
// its answer or an error, told on the main thread from the update.

#include "network/httpmessage.h"

#include "platform/hostlookup.h"

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vko {

class Http;
VKO_SCRIPT_CLASS(Http, "Http", NoScriptBase);

class Http : public AutoCreatedSingleton<Http>, public ScriptReferenceBase, public ScriptReference<Http> {
public:
    static constexpr uint32_t TYPE_ID = 0x9D4D43DE;
    VKO_SCRIPT_OBJECT(Http, push_cached_handle)

    // Requests under way at once; each holds a socket and up to an answer's cap.
    static constexpr size_t MAX_REQUESTS = 64;

    // How a request ended: an error text, or empty and the answer.
    struct Outcome {
        std::string error;
        http::Answer answer;
    };
    using Done = std::function<void(const Outcome &)>;
    // Monotonic nanoseconds; tests hand in their own.
    using Clock = std::function<int64_t()>;
    // Starts looking up a host name that is no numeric address; tests hand
    // in their own.
    using Lookup = std::function<std::shared_ptr<platform::HostLookup>(const std::string &host)>;

    Http();
    ~Http() override;

    // Starts a GET of the target with the extra headers; done is called
    // from a later update, never from here. More than MAX_REQUESTS under way
    // raises ArgumentError.
    void get(const http::Target &target, const http::Fields &headers, Done done);
    // Once per updating frame, after the network: advances every request,
    // then tells those that ended, in the order they ended.
    void update();
    size_t pending() const;

    float timeout() const;
    void set_timeout(float seconds);
    void set_clock(Clock clock);
    void set_lookup(Lookup lookup);

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace vko
