#pragma once

// The passes that turn one source file into one output: bitmap-font
// descriptions (".fnt") into font blobs, scripts into compiled chunks and
// XML documents into binary XML. The driver lists their sources and hands
// them to the work manager in batches; every function here may run on a
// worker thread.
//
// The skip rule: unless its kind is forced, a source is skipped (silently)
// when its output exists and was written later than it; equal times
// compile.

#include "datacompiler/pathlists.h"

#include "veskox/threads/workmanager.h"

#include <functional>
#include <string>

namespace vko {
class Archive;
class FileSystem;
}

class DataCompileSession;

// The sources of each pass, in the order they are compiled.
FileList font_sources(vko::FileSystem &files);
FileList script_sources(vko::FileSystem &files);
FileList xml_sources(vko::FileSystem &files);

// The output is there and later than the source.
bool output_is_current(vko::FileSystem &files, const std::string &source, const std::string &output);

// The bytes of an output, from the opened source and the byte-swap flag.
using BlobCompileFunction = std::function<std::string(vko::Archive &source, bool swap)>;

// The per-file step of the font pass: the blob beside the source under the
// compiled directory, a "Compiling " line and a report entry. A source or
// output that cannot be opened raises "Could not open in file " or
// "Could not open out file "; an error of the compile leaves the old blob.
void compile_blob_file(const std::string &source, const BlobCompileFunction &compile, DataCompileSession &session,
                       bool force);
// The font blob of a description, in the target's byte order.
std::string compile_font(vko::Archive &source, bool swap);
// A compiled chunk (".luc"): stripped with strip mode 1, in the target's
// byte order. A script that does not compile raises the script host's
// compile error and leaves the old chunk.
void compile_script_file(const std::string &source, DataCompileSession &session);
// Binary XML (".xmb"), the same for every target. A document that does not
// parse gets its reader's line on ERR and no output.
void compile_xml_file(const std::string &source, DataCompileSession &session);

// Work functions: data is the FileList, context the session. A font
// description that does not parse is one ERR line and a failed file; the
// other fonts of the batch compile.
void compile_font_batch(const vko::workmanager::Range *range, void *data, void *context);
void compile_script_batch(const vko::workmanager::Range *range, void *data, void *context);
void compile_xml_batch(const vko::workmanager::Range *range, void *data, void *context);
