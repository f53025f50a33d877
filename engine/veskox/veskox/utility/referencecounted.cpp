#include "veskox/utility/referencecounted.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/error.h"

#include <vector>

namespace vko {

namespace {

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/veskox/veskox/utility/referencecounted.cpp";
constexpr int RELEASE_NULL_LINE = 34;

// Created on first use and never destroyed: static initialisers and
// destructors may make reference-counted objects in any order.
struct ReleaseList {
    CriticalSection lock;
    std::vector<ReferenceCounted *> objects;
};

ReleaseList &release_list()
{
    static ReleaseList *list = new ReleaseList;
    return *list;
}

} // namespace

ReferenceCounted::ReferenceCounted() { defer_release(this); }

ReferenceCounted::ReferenceCounted(const ReferenceCounted &) : ReferenceCounted() {}

ReferenceCounted *defer_release(ReferenceCounted *object)
{
    if (!object)
        raise_assertion(SOURCE, RELEASE_NULL_LINE, "this", "do not release NULL");
    ReleaseList &list = release_list();
    ScopedCriticalSection lock(list.lock);
    list.objects.push_back(object);
    return object;
}

void DeferredRelease::flush()
{
    ReleaseList &list = release_list();
    std::vector<ReferenceCounted *> pending;
    {
        ScopedCriticalSection lock(list.lock);
        pending.swap(list.objects);
    }
    for (ReferenceCounted *object : pending)
        autoptr_release(object);
}

} // namespace vko
