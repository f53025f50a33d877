#include "veskox/collections/inplace.h"

#include "veskox/xml/compiledpath.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"

namespace vko::inplace {

namespace {
// Tools that read the check's text expect this source name and these lines.
constexpr const char INPLACE_SOURCE[] = "collections/inplace";
constexpr int XMB_DOT_LINE = 53;
constexpr int XMB_EXTENSION_LINE = 54;
} // namespace

std::string xmb_name(const std::string &path, int platform)
{
    const size_t pos = path.rfind('.');
    VKO_ASSERT_AT(INPLACE_SOURCE, XMB_DOT_LINE, pos != std::string::npos, "xml file name does not end in .xml");
    VKO_ASSERT_AT(INPLACE_SOURCE, XMB_EXTENSION_LINE, path.compare(pos, 4, ".xml") == 0,
                  "xml file name does not end in .xml");
    return path_join(compiled_directory(platform), to_native_path(path.substr(0, pos) + ".xmb"));
}

} // namespace vko::inplace
