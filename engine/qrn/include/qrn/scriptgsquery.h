#pragma once

// A script's ping of one game-server address: the script class
// "ScriptGSQuery". It pings at once and calls the script's function with
// whether the server answered and the text of its id. Scripts own it; the
// ping query lives and dies with it.

#include "qrn/gsquery.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"

#include <cstdint>
#include <memory>

namespace qrn {
class ScriptGSQuery;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptGSQuery, "ScriptGSQuery", NoScriptBase);
}

namespace qrn {

class ScriptGSQuery final : public GSQuery::Listener,
                            public vko::ScriptReferenceBase,
                            public vko::ScriptReference<ScriptGSQuery> {
public:
    static constexpr uint32_t TYPE_ID = 0xC458465C;
    VKO_SCRIPT_OBJECT(ScriptGSQuery, push_new_handle)

    // Holds the function at index of L.
    ScriptGSQuery(lua_State *L, int callback);
    ~ScriptGSQuery() override;
    // Cancels, and is deleted once the platform's dispatch that may hold it
    // is over.
    void on_last_reference() override;

    void ping(uint32_t ip, uint16_t port);
    // The ping's answer, if it still comes, calls nothing.
    void cancel();
    void on_query_done(GSQuery *query) override;
    const GSQueryPing &ping_query() const { return *_pingquery; }

private:
    vko::ScriptRef _callback;
    std::unique_ptr<GSQueryPing> _pingquery;
};

} // namespace qrn
