#include "veskox/files/inplace.h"

#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/files/compiledpath.h"
#include "platform/files.h"

#include <atomic>
#include <memory>

namespace vko::inplace {

namespace {

// -1 until set: then the settings decide.
std::atomic<int> compile_switch{-1};

VirtualFileSystem &file_system()
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    VKO_ASSERT(files, "[VirtualFileSystem] none exists");
    return *files;
}

// ".xml" names turned into another compiled form; the lines are those of
// the form's checks.
std::string xml_compiled_name(const std::string &path, int platform, const char *extension, int dot_line,
                              int extension_line)
{
    const size_t pos = path.rfind('.');
    if (pos == std::string::npos)
        raise_assertion(CHECK_SOURCE, dot_line, "pos != std::string::npos", "xml file name does not end in .xml");
    if (path.compare(pos, 4, ".xml") != 0)
        raise_assertion(CHECK_SOURCE, extension_line, "path.compare(pos, 4, \".xml\") == 0",
                        "xml file name does not end in .xml");
    return path_join(compiled_directory(platform), to_native_path(path.substr(0, pos) + extension));
}

// Why a blob read from a file cannot be used, or null.
const char *fault_of(InplaceBlob &blob, const ValidateFunction &validate)
{
    if (const char *fault = blob.header_fault())
        return fault;
    return validate(blob) ? nullptr : "its records reach outside it";
}

// With `keep`, the new blob is written for the next run too.
InplaceBlob compile_from_source(VirtualFileSystem &files, const std::string &source, const std::string &blob_path,
                                const CompileFunction &compile, const ValidateFunction &validate, bool keep)
{
    INF << "Compiling " << platform::shown_path(source) << " -> " << platform::shown_path(blob_path) << std::endl;
    Archive in = files.open(source, "r", std::string(), 0);
    if (!Archive::valid(in))
        raise_assertion(CHECK_SOURCE, COMPILE_SOURCE_LINE, "in", "Could not open source " + platform::shown_path(source));
    const InplaceBuffer buffer = compile(in);
    InplaceBlob blob(buffer.begin(), buffer.used());
    const char *fault = fault_of(blob, validate);
    VKO_ASSERT(!fault, "[Inplace] The blob compiled from " << platform::shown_path(source) << " is damaged: " << fault);
    if (!keep)
        return blob;
    try {
        write_compiled_file(files, blob_path, "[Inplace]",
                            [&](Archive &out) { out.checked_write(blob.begin(), static_cast<uint32_t>(blob.size())); });
    } catch (const DiskError &error) {
        // The blob is in hand; only the next run pays for the compile again.
        WRN << "[Inplace] Cannot write " << platform::shown_path(blob_path) << ": " << error.what() << std::endl;
    }
    return blob;
}

} // namespace

std::string blob_name(const std::string &source, int platform)
{
    const size_t pos = source.rfind('.');
    if (pos == std::string::npos)
        raise_assertion(CHECK_SOURCE, BLOB_DOT_LINE, "pos != std::string::npos", "");
    const std::string blob = source.substr(0, pos) + ".blb";
    if (blob.size() > source.size())
        raise_assertion(CHECK_SOURCE, BLOB_LENGTH_LINE, "blob.size() <= source.size()", "");
    return path_join(compiled_directory(platform), to_native_path(blob));
}

std::string xmb_name(const std::string &path, int platform)
{
    return xml_compiled_name(path, platform, ".xmb", XMB_DOT_LINE, XMB_EXTENSION_LINE);
}

std::string bdb_name(const std::string &path, int platform)
{
    return xml_compiled_name(path, platform, ".bdb", BDB_DOT_LINE, BDB_EXTENSION_LINE);
}

InplaceBlob open_blob(const std::string &path)
{
    Archive in = file_system().open(path, "r", std::string(), 0);
    const bool blob_archive = Archive::valid(in);
    VKO_ASSERT_AT(CHECK_SOURCE, OPEN_BLOB_LINE, blob_archive, "Cannot open blob " << platform::shown_path(path));
    // A used size is 32 bits: nothing past 4 GB can belong to a blob.
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(in.size(), UINT32_MAX));
    std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    const uint32_t read = size ? in.checked_read(bytes.get(), size) : 0;
    return InplaceBlob(std::move(bytes), read);
}

InplaceBlob load_blob(const std::string &source, uint32_t version, const CompileFunction &compile,
                      const ValidateFunction &validate)
{
    VirtualFileSystem &files = file_system();
    const std::string blob_path =
        blob_name(files.exists(source) ? files.full_path(source) : source, PLATFORM_WIN32);

    if (!compile_on_demand()) {
        // A source that came without its blob is still usable. Nothing is
        // written: from then on the blob would be taken as it is, however
        // the source changed.
        if (!files.exists(blob_path) && files.exists(source))
            return compile_from_source(files, source, blob_path, compile, validate, false);
        InplaceBlob blob = open_blob(blob_path);
        if (const char *fault = fault_of(blob, validate))
            throw ErrorWithCStack("[Inplace] Refused the blob " + platform::shown_path(blob_path) + ": " + fault);
        return blob;
    }
    if (files.exists(blob_path) && !source_is_newer(files, source, blob_path)) {
        InplaceBlob blob = open_blob(blob_path);
        // Another version is simply compiled again; damage is worth a line.
        if (blob.header_fault() || blob.header().version == version) {
            const char *fault = fault_of(blob, validate);
            if (!fault)
                return blob;
            WRN << "[Inplace] Refused the blob " << platform::shown_path(blob_path) << ": " << fault << std::endl;
        }
    }
    return compile_from_source(files, source, blob_path, compile, validate, true);
}

void set_compile_on_demand(bool compile)
{
    compile_switch.store(compile ? 1 : 0);
}

bool compile_on_demand()
{
    const int state = compile_switch.load();
    return state < 0 ? !bundled_build() : state != 0;
}

} // namespace vko::inplace
