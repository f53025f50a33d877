#include "veskox/math/vector3.h"

#include "veskox/utility/text.h"

#include <ostream>

namespace vko {

namespace {

void write_number(std::ostream &out, float value)
{
    if ((out.flags() & std::ios::floatfield) == std::ios::fmtflags())
        out << general_number_text(value, static_cast<int>(out.precision()));
    else
        out << value;
}

} // namespace

std::ostream &operator<<(std::ostream &out, const Vector3 &v)
{
    out << "(";
    write_number(out, v.x);
    out << " ,";
    write_number(out, v.y);
    out << " ,";
    write_number(out, v.z);
    return out << ")";
}

} // namespace vko
