#pragma once

// HTTP requests of the scripts. Only the time-out exists so far.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace vko {

class Http;
VKO_SCRIPT_CLASS(Http, "Http", NoScriptBase);

class Http : public AutoCreatedSingleton<Http>, public ScriptReferenceBase, public ScriptReference<Http> {
public:
    static constexpr uint32_t TYPE_ID = 0x9D4D43DE;
    VKO_SCRIPT_OBJECT(Http, push_cached_handle)

    // Once per updating frame, after the network: advances the pending
    // requests, of which there are none yet.
    void update() {}

    float timeout() const { return _timeout; }
    void set_timeout(float seconds) { _timeout = seconds; }

private:
    float _timeout = 600.0f;
};

} // namespace vko
