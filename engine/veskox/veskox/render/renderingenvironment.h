#pragma once

// The process-wide record of what is being rendered. So far it holds the
// one thing scene objects ask of it at construction: whether the render
// side runs apart from the game (deferred) and so reads render copies that
// the render-state freezer refreshes. The flag never changes, because every
// object chooses what its render side reads once, when it is made. The
// server is never deferred.

#include "veskox/utility/singleton.h"

namespace vko {

class RenderingEnvironment : public Singleton<RenderingEnvironment> {
public:
    explicit RenderingEnvironment(bool deferred) : _deferred(deferred) { publish_instance(); }
    ~RenderingEnvironment() override = default;

    bool deferred() const { return _deferred; }

    // Whether objects made now keep render copies: only under a deferred
    // environment.
    static bool deferred_rendering()
    {
        const RenderingEnvironment *environment = instance();
        return environment != nullptr && environment->deferred();
    }

private:
    const bool _deferred;
};

} // namespace vko
