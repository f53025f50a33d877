/*
 * Backs file-based image producers with errors that carry the file name, a check that input is
 * present, reads split into pieces, and a map from extension to creator function that registration
 * fills and lookup searches without adding entries.
 */
#include "veskox/image/imageparser.h"

#include <algorithm>
#include <map>

namespace vko {

namespace {

std::map<std::string, ImageParserCreator> &registry()
{
    // Built on the first call, so a registration made during another file's static initialisation
    // still finds a constructed map.
    static std::map<std::string, ImageParserCreator> parsers;
    return parsers;
}

} // namespace

ImageParserException::ImageParserException(const std::string &file_name, const std::string &text)
    : ErrorWithCStack(file_name + ": " + text)
{
}

void ImageParserException::unsupported_color_depth(const std::string &file_name)
{
    throw ImageParserException(file_name, "Unsupported color depth");
}

void ImageParser::check_input(const char *source, int line) const
{
    if (!Archive::valid(_archive))
        raise_assertion(source, line, "bool(_archive)", "");
}

void ImageParser::read_input(void *to, uint64_t count)
{
    // At 2^30 bytes a piece also fits the 32-bit count passed to checked_read.
    constexpr uint64_t PIECE = uint64_t(1) << 30;  // one transfer moves less than 4 GB
    for (uint64_t done = 0; done < count; done += PIECE)
        _archive.checked_read(static_cast<uint8_t *>(to) + done, uint32_t(std::min(PIECE, count - done)));
}

void register_image_parser(const std::string &extension, ImageParserCreator creator)
{
    registry()[extension] = creator;
}

ImageParser *create_image_parser(const std::string &extension)
{
    const auto found = registry().find(extension);
    return found == registry().end() ? nullptr : found->second();
}

} // namespace vko
