#include "veskox/utility/autoptr.h"

#include "veskox/utility/error.h"

namespace vko {

namespace {

// The source and the lines these checks report, as they have always read:
// handlers match on them, so each is named once.
constexpr const char SOURCE[] = "engine/veskox/veskox/utility/autoptr.cpp";
constexpr int RETAIN_NULL_LINE = 10;
constexpr int RELEASE_NULL_LINE = 18;

} // namespace

ReferenceCounted *autoptr_retain(ReferenceCounted *object)
{
    if (!object)
        raise_assertion(SOURCE, RETAIN_NULL_LINE, "this", "do not retain NULL");
    object->_count.fetch_add(1, std::memory_order_relaxed);
    return object;
}

ReferenceCounted *autoptr_release(ReferenceCounted *object)
{
    if (!object)
        raise_assertion(SOURCE, RELEASE_NULL_LINE, "this", "do not release NULL");
    if (object->_count.fetch_sub(1, std::memory_order_acq_rel) <= 1)
        delete object;
    return object;
}

} // namespace vko
