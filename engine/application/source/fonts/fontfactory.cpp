/*
 * Makes a font from its name by trying one kind of source after another: files first, then, for
 * make_font, the merged font entries of the main database. Both public functions go through
 * font_from_files, whose null means either that there is no font or that its file is unusable, so
 * make_font asks the database in both cases. The virtual file system must exist before either
 * call, and the Context before make_font.
 */
#include "fontfactory.h"

#include "fonts/fontmakerfont.h"
#include "settings/context.h"

#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/inplace.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/fonts/angelcodefont.h"
#include "veskox/fonts/mergedfont.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

namespace vko {

namespace {

const idstring MERGED_FONT_TYPE("merged_font");

// `stem` + ".abc" or + ".fnt"; with `blob`, also a ".fnt" of which only the
// compiled blob is there.
std::unique_ptr<Font> font_from_files(const std::string &stem, idstring name, bool blob)
{
    VirtualFileSystem &files = *VirtualFileSystem::instance();
    const std::string abc = stem + ".abc";
    // An existing ".abc" file settles the matter: without glyphs it gives null, and a ".fnt"
    // beside it is not tried.
    if (files.exists(abc)) {
        auto font = std::make_unique<FontMakerFont>(abc, name);
        return font->has_glyphs() ? std::move(font) : nullptr;  // written on ERR as it was read
    }
    const std::string fnt = stem + ".fnt";
    if (!files.exists(fnt) && !(blob && files.exists(inplace::blob_name(fnt, PLATFORM_WIN32))))
        return nullptr;
    try {
        return std::make_unique<AngelCodeFont>(fnt, name);
    } catch (const ErrorWithCStack &error) {
        ERR << error.what() << std::endl;  // as an unusable ".abc" file: no font
        return nullptr;
    }
}

} // namespace

std::unique_ptr<Font> make_font(idstring name)
{
    if (std::unique_ptr<Font> font = font_from_files(Context::instance()->settings().fonts_path + name.s(), name, true))
        return font;
    MainDatabase::LookupResult found = MainDatabase::lookup_entry(MERGED_FONT_TYPE, name);
    if (found.database == nullptr || !found.entry.valid())
        return nullptr;
    Node definition;
    found.database->read_node(found.entry, definition);
    return std::make_unique<MergedFont>(definition);
}

std::unique_ptr<Font> make_engine_font()
{
    return font_from_files("/data/fonts/vesko", idstring("vesko"), false);
}

} // namespace vko
