/*
 * Turns source files into compiled outputs, one file at a time. The source functions gather the
 * paths, and the batch functions walk a range of such a list and call the per-file step on its
 * entries. A step works out its output name, returns early if the output is current and not
 * forced, makes the folders, and opens the output only once the source has compiled or parsed, so
 * a bad source leaves the old output alone. State shared between steps sits in the session, which
 * the batch functions receive as their context.
 */
#include "datacompiler/filepasses.h"

#include "datacompiler/datacompilesession.h"

#include "veskox/collections/inplacebuffer.h"
#include "veskox/files/archive.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/datastore.h"
#include "veskox/files/filesystem.h"
#include "veskox/files/inplace.h"
#include "veskox/fonts/angelcodefont.h"
#include "veskox/script/scriptloader.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmldocument.h"

#include <cstddef>
#include <cstring>

namespace {

using vko::workmanager::Range;

// Where the file's font record keeps the words a reader of the other byte
// order needs swapped beside the arrays: the header's tag, version and
// size, and the record's six words from the face to the line height.
constexpr size_t HEADER_WORDS[] = {0, 4, 12};
// The record's array descriptors lie before this point and are not swapped from here. With the
// 16-byte header and 64-byte record the tests read, the six words take the last 24 bytes, so they
// begin at 16 + 64 - 24 = 56.
constexpr size_t RECORD_WORDS_BEGIN = sizeof(vko::InplaceHeader) + offsetof(vko::AngelCodeFont::Record, face);
constexpr size_t RECORD_WORDS = 6;
// Fails the build when a field is added behind the six words or one changes size, since
// compile_font would then swap the wrong bytes.
static_assert(RECORD_WORDS_BEGIN + RECORD_WORDS * 4 == sizeof(vko::InplaceHeader) + sizeof(vko::AngelCodeFont::Record));

// The word is copied out and back because a character buffer promises no alignment for a uint32_t.
// The caller must keep offset + 4 within the string.
void swap_word_at(std::string &bytes, size_t offset)
{
    uint32_t word;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    word = __builtin_bswap32(word);
    std::memcpy(bytes.data() + offset, &word, sizeof word);
}

vko::Archive open_source(vko::FileSystem &files, const std::string &source)
{
    vko::Archive in = files.open(source, "r", std::string(), 0);
    if (!vko::Archive::valid(in))
        vko::raise_assertion(vko::SourceLocation::current(), "in", "Could not open in file " + source);
    return in;
}

// Through a temporary file: a failed step leaves the old output, never a
// torn one newer than its source.
void write_output(vko::FileSystem &files, const std::string &output, const std::function<void(vko::Archive &)> &write)
{
    // A refusal arrives either as a false return or as a DiskError. Both end in the one assertion
    // below, with the disk's reason in brackets when there is one; other exceptions from the write
    // function pass through.
    std::string refusal;
    try {
        if (vko::write_compiled_file(files, output, "[Datacompiler]", write))
            return;
    } catch (const vko::DiskError &error) {
        refusal = std::string(" (") + error.what() + ")";
    }
    vko::raise_assertion(vko::SourceLocation::current(), "out", "Could not open out file " + output + refusal);
}

void write_bytes(vko::FileSystem &files, const std::string &output, const std::string &bytes)
{
    write_output(files, output,
                 [&](vko::Archive &out) { out.checked_write(bytes.data(), static_cast<uint32_t>(bytes.size())); });
}

// The cast is unchecked: a batch's data must point to a FileList, just as its context must point
// to a DataCompileSession.
const FileList &list_of(void *data) { return *static_cast<const FileList *>(data); }
DataCompileSession &session_of(void *context) { return *static_cast<DataCompileSession *>(context); }

} // namespace

FileList font_sources(vko::FileSystem &files)
{
    // The three globs are appended one after another, so data fonts come first, then local and
    // core; the list is not sorted again as a whole.
    FileList list = glob_files(files, "data\\fonts\\*.fnt");
    append_file_list(list, glob_files(files, "local\\*\\fonts\\*.fnt"));
    append_file_list(list, glob_files(files, "core\\fonts\\*.fnt"));
    return list;
}

FileList script_sources(vko::FileSystem &files)
{
    FileList list;
    for (const char *directory : {"data\\lib", "data\\levels", "data\\menu", "core\\lib", "core\\levels", "core\\menu"})
        append_file_list(list, find_files_recursive(files, directory, "*.lua"));
    return list;
}

FileList xml_sources(vko::FileSystem &files)
{
    FileList list = find_files_recursive(files, "core", "*.xml");
    append_file_list(list, find_files_recursive(files, "data", "*.xml"));
    // Added by name because the two searches cover only core and data.
    list.push_back("context.xml");
    // Database and font descriptions have passes of their own.
    return drop_matching_files(list, make_pattern_list({"core\\coredb\\*", "core\\fonts\\*", "data\\fonts\\*", nullptr}));
}

bool output_is_current(vko::FileSystem &files, const std::string &source, const std::string &output)
{
    // 0 is a missing output: never later than any source.
    const uint64_t written = files.last_modified(output);
    return written != 0 && written > files.last_modified(source);
}

void compile_blob_file(const std::string &source, const BlobCompileFunction &compile, DataCompileSession &session,
                       bool force)
{
    vko::FileSystem &files = session.file_system();
    const std::string output = vko::inplace::blob_name(source, session.target_platform());
    // The times are asked of the session's disk, while reading and writing go through its file
    // system.
    if (!force && output_is_current(session.disk(), source, output))
        return;
    // Opened before the folders are made, so a source that cannot be opened raises without leaving
    // empty folders behind.
    vko::Archive in = open_source(files, source);
    make_parent_directories(files, output);
    session.log_line("Compiling " + source);
    // The compile runs to its end before write_bytes is entered, so an exception from it never
    // reaches the output.
    write_bytes(files, output, compile(in, session.byte_swap()));
    session.write_report_entry(output, {source});
}

std::string compile_font(vko::Archive &source, bool swap)
{
    vko::InplaceBuffer buffer = vko::AngelCodeFont::compile(source);
    // Takes care of the arrays; the header and record words are left in native order and are
    // swapped below, after the copy.
    vko::AngelCodeFont::to_file_order(buffer, swap);
    // Copies only the used part of the buffer.
    std::string bytes(buffer.begin(), buffer.used());
    if (swap) {
        for (size_t offset : HEADER_WORDS)
            swap_word_at(bytes, offset);
        // With a 16-byte header and a 64-byte record these are the offsets 56, 60, 64, 68, 72 and
        // 76.
        for (size_t k = 0; k < RECORD_WORDS; ++k)
            swap_word_at(bytes, RECORD_WORDS_BEGIN + 4 * k);
    }
    return bytes;
}

void compile_script_file(const std::string &source, DataCompileSession &session)
{
    vko::FileSystem &files = session.file_system();
    const std::string output = vko::compiled_file_path(source, session.target_platform());
    if (!session.is_forced(CompileVersions::LUA) && output_is_current(session.disk(), source, output))
        return;  // a current output has its folders
    make_parent_directories(files, output);
    vko::Archive in = open_source(files, source);
    // The chunk is built in memory first, so a script that fails to compile raises before the
    // output is touched.
    vko::Archive chunk(source, new vko::MemoryDataStore(), 0, 0, true);
    session.log_line("Compiling " + source);
    // Only mode 1 strips; with 0 or 2 the chunk keeps its line numbers.
    const bool strip = session.options().script_strip_mode == 1;
    vko::compile_script(source, in, chunk, strip, session.byte_swap());
    write_output(files, output, [&](vko::Archive &out) {
        // The compile leaves the position behind the last byte written; without going back to the
        // start there would be nothing to copy.
        chunk.set_position(0, 0);
        chunk.copy_rest_to(out);
    });
    session.write_report_entry(output, {source});
}

void compile_xml_file(const std::string &source, DataCompileSession &session)
{
    vko::FileSystem &files = session.file_system();
    const std::string output = vko::inplace::xmb_name(source, session.target_platform());
    if (!session.is_forced(CompileVersions::XMB) && output_is_current(session.disk(), source, output))
        return;  // a current output has its folders
    make_parent_directories(files, output);
    vko::Archive in = files.open(source, "r", std::string(), 0);
    if (!vko::Archive::valid(in))
        return;  // "context.xml" is listed whether the tree has one or not
    session.log_line("Compiling " + source);
    vko::XMLDocument document;
    document.set_file_name(source);
    // Stays false when the parser throws as well as when it answers false, and only true leads to
    // an output.
    bool parsed = false;
    try {
        parsed = document.parse(in);
    } catch (const vko::DataError &error) {
        vko::ERR << ("[XMLDocument]" + std::string(error.what()) + "\n") << std::flush;
    }
    // No swap flag is passed, unlike for fonts and scripts, and no report entry follows.
    if (parsed)
        write_output(files, output, [&](vko::Archive &out) { document.write_binary(out); });
}

void compile_font_batch(const Range *range, void *data, void *context)
{
    const FileList &list = list_of(data);
    DataCompileSession &session = session_of(context);
    const bool force = session.is_forced(CompileVersions::FONT);
    for (uint32_t i = range->begin; i < range->end; ++i) {
        // The try block sits inside the loop so that one bad description costs only its own font.
        // Only DataError is caught: a source or output that cannot be opened still leaves the
        // batch.
        try {
            compile_blob_file(list[i], &compile_font, session, force);
        } catch (const vko::DataError &error) {
            // The reader's "<file> (<line>): <reason>"; the old blob stays.
            vko::ERR << ("[Datacompiler] Font description does not parse: " + std::string(error.what()) + "\n")
                     << std::flush;
            // Counted so that the run can still end as failed although the batch goes on.
            session.add_failed_file();
        }
    }
}

void compile_script_batch(const Range *range, void *data, void *context)
{
    const FileList &list = list_of(data);
    // Nothing is caught here, so a script that does not compile ends this batch and the sources
    // after it in the range are not reached.
    for (uint32_t i = range->begin; i < range->end; ++i)
        compile_script_file(list[i], session_of(context));
}

void compile_xml_batch(const Range *range, void *data, void *context)
{
    const FileList &list = list_of(data);
    // Parse errors are dealt with inside compile_xml_file; an output that cannot be written still
    // raises out of the batch.
    for (uint32_t i = range->begin; i < range->end; ++i)
        compile_xml_file(list[i], session_of(context));
}
