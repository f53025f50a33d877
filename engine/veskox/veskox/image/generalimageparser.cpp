/*
 * Stands in for a parser until the file's type is known: open settles the input, chooses a parser
 * by extension or falls back on a checkerboard, and the other operations forward to it through
 * current. The parser held is the shared state: open sets it, close drops it, and forwarding
 * without one raises. The image info is copied at open and answered from that copy.
 */
#include "veskox/image/generalimageparser.h"

#include "veskox/files/virtualfilesystem.h"
#include "veskox/image/checkertextureproducer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/path.h"

#include <ostream>

namespace vko {

namespace {

constexpr const char SOURCE[] = "ImageProducer";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int LOAD_LINE = 40;
constexpr int SAVE_LINE = 45;
constexpr int CURRENT_PARSER_LINE = 51;

[[noreturn]] void not_serializable(int line)
{
    raise_assertion(SOURCE, line, "false", "GeneralImageParser is no longer serializable");
}

} // namespace

// The size is only what info answers before open, which replaces it, even by the checkerboard's
// own.
GeneralImageParser::GeneralImageParser(uint32_t width, uint32_t height)
{
    _info.width = width;
    _info.height = height;
}

GeneralImageParser::GeneralImageParser(const Archive &input) : ImageParser(input) {}

GeneralImageParser::~GeneralImageParser() = default;

// The chain runs through ImageParser alone, so the id of PersistentObject is not answered although
// that is a base too.
bool GeneralImageParser::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ImageParser::is_kind_of(type_id);
}

void GeneralImageParser::load(Archive &, ReferenceMap &)
{
    not_serializable(LOAD_LINE);
}

void GeneralImageParser::save(Archive &, ReferenceMap &) const
{
    not_serializable(SAVE_LINE);
}

ImageParser &GeneralImageParser::current() const
{
    if (!_current_parser)
        raise_assertion(SOURCE, CURRENT_PARSER_LINE, "_current_parser.get()", "");
    return *_current_parser;
}

void GeneralImageParser::open()
{
    // Dropped first, so that after a failed choice the operations raise instead of reaching the
    // previous parser.
    _current_parser.reset();
    if (!Archive::valid(_archive))
        VirtualFileSystem::open(_archive, _file_name, "r", std::string(), 0);
    std::unique_ptr<ImageParser> parser;
    if (Archive::valid(_archive)) {
        const std::string extension = path_extension(_file_name);  // case-sensitive: "TGA" is not "tga"
        parser.reset(create_image_parser(extension));
        if (!parser)
            throw ErrorWithCStack("No parser registered for extension " + extension);
    } else {
        ERR << "[GeneralImageParser] Could not find image " << _file_name << "! Using Checker!" << std::endl;
        parser.reset(new CheckerTextureProducer());
    }
    _current_parser = std::move(parser);
    // Input and name must be set before the parser opens; its info is taken only afterwards.
    _current_parser->set_input(_archive);
    _current_parser->set_file_name(_file_name);  // so that its errors name the file
    _current_parser->open();
    _current_parser->info(_info);
}

void GeneralImageParser::close()
{
    current().close();
    _current_parser.reset();
    // Otherwise the next open would take the old input for a given one and skip the lookup by
    // name.
    _archive = Archive();
}

bool GeneralImageParser::is_dynamic() const
{
    return current().is_dynamic();
}

uint32_t GeneralImageParser::level_count()
{
    return current().level_count();
}

uint32_t GeneralImageParser::face_count()
{
    return current().face_count();
}

void GeneralImageParser::select_face(uint32_t face)
{
    current().select_face(face);
}

void GeneralImageParser::read(void *destination, void *palette, const ImageInfo &requested)
{
    current().read(destination, palette, requested);
}

} // namespace vko
