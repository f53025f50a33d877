// Parse throughput of the engine's XML reader against pugixml (a tree, like
// ours) and expat (events only), on generated documents of 10 KB to 10 MB;
// and the same documents read from their compiled form. Throughput is
// counted in bytes of the text.
//
// Two reports instead of the benchmarks:
//   xml_bench --memory         peak and kept heap bytes of parsing the units
//                              10 MB document, the engine's and pugixml's
//   xml_bench --fastest [ROUNDS]
//                              the fastest of many single parses of each
//                              document, each library in turn: on a busy
//                              machine the best case is what compares
//   xml_bench --write-compiled DIR
//                              a load that compiles on load, of a units
//                              document whose compiled form is about 1 MB,
//                              under DIR (for counting its writes with strace)

#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlelementparser.h"
#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/xml/xmlreader.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <expat.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A settings file: nested groups of short elements with a few attributes.
std::string settings_document(size_t size)
{
    // The size is tested only before a whole group is added, so the text overshoots the requested
    // size by at most one group and the closing tag, and it stays well formed for a size of 0 too.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- settings -->\n<settings version=\"3\">\n";
    for (int group = 0; out.size() < size; ++group) {
        out += "  <group name=\"group" + std::to_string(group) + "\" enabled=\"true\">\n";
        // Eight values per group. The maximum is put together as text: i = 3 gives "30" and ".5",
        // so "30.5".
        for (int i = 0; i < 8; ++i)
            out += "    <value key=\"key" + std::to_string(i) + "\" type=\"float\" min=\"0.0\" max=\"" +
                   std::to_string(i * 10) + ".5\" default=\"1.25\"/>\n";
        out += "  </group>\n";
    }
    return out + "</settings>\n";
}

// Unit and effect definitions: deeper nesting, attributes and short texts.
std::string units_document(size_t size)
{
    // As in the settings, the loop stops only between units, so a unit is never cut off. The
    // entity in the description makes the parsers replace a reference inside a text, not just copy
    // characters.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<units>\n";
    for (int unit = 0; out.size() < size; ++unit) {
        out += "  <unit name=\"unit_" + std::to_string(unit) + "\" class=\"infantry\">\n"
               "    <model file=\"models/units/soldier.mdl\" scale=\"1.0 1.0 1.0\"/>\n"
               "    <stats health=\"100\" armor=\"12.5\" speed=\"3.75\"/>\n"
               "    <description>A soldier of the line &amp; its kit. Plain text follows it.</description>\n"
               "    <weapons><weapon ref=\"rifle\"/><weapon ref=\"grenade\" count=\"2\"/></weapons>\n"
               "  </unit>\n";
    }
    return out + "</units>\n";
}

// Few elements with long texts, as in localisation tables.
std::string text_document(size_t size)
{
    // Each string holds the 73 characters of the sentence twelve times, 876 characters in one
    // text, so scanning character data outweighs the handling of tags.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<strings>\n";
    const std::string sentence = "The quick brown fox jumps over the lazy dog, and then the story goes on. ";
    for (int id = 0; out.size() < size; ++id) {
        out += "  <string id=\"text_" + std::to_string(id) + "\">";
        for (int i = 0; i < 12; ++i)
            out += sentence;
        out += "</string>\n";
    }
    return out + "</strings>\n";
}

// The units with their repeated values given as macros (ours only).
std::string macro_document(size_t size)
{
    // The definitions stand ahead of the units that use them. "@scale" stands for the three scale
    // numbers, and "@speed(2)" calls the expression with f = 2, which is 3.75 * 2 = 7.5.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<units>\n"
                      "  <xdefine name=\"scale\" value=\"1.0 1.0 1.0\"/>\n"
                      "  <xdefine name=\"speed(f)\" expression=\"3.75 * $f\"/>\n";
    for (int unit = 0; out.size() < size; ++unit) {
        out += "  <unit name=\"unit_" + std::to_string(unit) + "\" class=\"infantry\">\n"
               "    <model file=\"models/units/soldier.mdl\" scale=\"@scale\"/>\n"
               "    <stats health=\"100\" armor=\"12.5\" speed=\"@speed(2)\"/>\n"
               "  </unit>\n";
    }
    return out + "</units>\n";
}

// One complete parse from memory. The encoding has to be detected first because the reader takes
// it in its constructor. The entity and macro tables are new for each call, so nothing defined by
// one parse reaches the next. The root node is local, so the time includes freeing the tree, as it
// does for pugixml.
void engine_parse(const std::string &text)
{
    const int encoding = vko::XMLReader::detect_encoding("bench.xml", text.data(), text.size());
    vko::XMLReader reader("bench.xml", text.data(), text.size(), encoding);
    vko::XMLEntityTable entities;
    vko::XMLMacroTable macros;
    bool unknown = false;
    vko::XMLParseContext context(reader, "bench.xml", entities, &unknown, &macros, nullptr);
    vko::XMLNode root;
    vko::parse_root_element(root, context);
    benchmark::DoNotOptimize(root.num_children());
}

// load_buffer works on a copy of its own, which is why the same const text can be parsed again and
// again; the cost of that copy is part of the measured time. A failed parse aborts, since a figure
// for half a document would mean nothing.
void pugixml_parse(const std::string &text)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size());
    if (!result)
        std::abort();
    benchmark::DoNotOptimize(doc.first_child());
}

// The user pointer is the element counter that expat_parse registers; it must stay a size_t for
// this cast to hold.
void XMLCALL count_start(void *user, const XML_Char *, const XML_Char **) { ++*static_cast<size_t *>(user); }
void XMLCALL ignore_end(void *, const XML_Char *) {}
void XMLCALL ignore_text(void *, const XML_Char *, int) {}

// The start, end and text handlers are all set, so expat has to report each kind of event although
// two of the handlers do nothing. The final argument 1 marks the text as the whole document, so an
// element left open is an error. The length is passed as an int, which the 10 MB documents fit
// easily.
void expat_parse(const std::string &text)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    size_t elements = 0;
    XML_SetUserData(parser, &elements);
    XML_SetElementHandler(parser, count_start, ignore_end);
    XML_SetCharacterDataHandler(parser, ignore_text);
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
        std::abort();
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
}

// The parse function is a template argument, so each library gets an instantiation of its own with
// the call fixed at compile time. The text is made ahead of the loop and stays out of the timing.
template <void (*Parse)(const std::string &)>
void run(benchmark::State &state, std::string (*make)(size_t), size_t size)
{
    const std::string text = make(size);
    for (auto _ : state)
        Parse(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Declared ahead of compiled_run, which calls both; the definitions follow further down.
std::string compiled_form(const std::string &text);
void compiled_read(const std::string &compiled);

// A current ".xmb" read into a document, as a load does instead of a parse.
void compiled_run(benchmark::State &state, std::string (*make)(size_t), size_t size)
{
    const std::string text = make(size);
    // Compiled once, outside the timed loop, so that only the reading is measured. The text itself
    // is needed afterwards for its size alone.
    const std::string compiled = compiled_form(text);
    for (auto _ : state)
        compiled_read(compiled);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Registers every document with the three parsers and the compiled read, under names such as
// "engine/units_1MB" that a benchmark filter can select. It has to run before the benchmarks are
// run.
void register_all()
{
    struct Document {
        const char *name;
        std::string (*make)(size_t);
        size_t size;
    };
    const Document documents[] = {
        {"settings_10KB", settings_document, 10 << 10},
        {"units_1MB", units_document, 1 << 20},
        {"strings_10MB", text_document, 10 << 20},
        {"units_10MB", units_document, 10 << 20},
    };
    // A fixed count of runs (VKO_BENCH_ITERATIONS) for tools that count
    // instructions instead of time.
    const char *iterations = std::getenv("VKO_BENCH_ITERATIONS");
    // Without the variable the benchmark is left as it is, and the library picks the number of
    // iterations itself.
    const auto fixed = [iterations](benchmark::internal::Benchmark *b) {
        if (iterations != nullptr)
            b->Iterations(std::atoll(iterations));
    };
    for (const Document &d : documents) {
        // The generator and the size are bound by value into the registered benchmark and passed
        // to run after the state, so the local table may go away before the benchmarks start.
        fixed(benchmark::RegisterBenchmark((std::string("engine/") + d.name).c_str(), run<engine_parse>, d.make, d.size));
        fixed(benchmark::RegisterBenchmark((std::string("pugixml/") + d.name).c_str(), run<pugixml_parse>, d.make,
                                           d.size));
        fixed(benchmark::RegisterBenchmark((std::string("expat/") + d.name).c_str(), run<expat_parse>, d.make, d.size));
        fixed(benchmark::RegisterBenchmark((std::string("compiled/") + d.name).c_str(), compiled_run, d.make, d.size));
    }
    // Engine only: the other two parsers would take "@scale" and "@speed(2)" as plain attribute
    // text and do less work for the same bytes.
    fixed(benchmark::RegisterBenchmark("engine/units_macros_1MB", run<engine_parse>, macro_document, size_t(1) << 20));
}

// pugixml's memory, counted through its allocation hooks.
size_t pugixml_live = 0;
// The highest value pugixml_live has reached; counted_free lowers the live count but leaves this
// one alone.
size_t pugixml_peak = 0;

// Puts a header of two size_t in front of each block and keeps the requested size in the first.
// The second is padding that keeps the returned pointer aligned as malloc's was. With 8-byte
// size_t a request for 100 bytes takes 116 from malloc and counts as 100. A failed allocation
// changes neither counter.
void *counted_allocate(size_t size)
{
    auto *block = static_cast<size_t *>(std::malloc(size + sizeof(size_t) * 2));
    if (block == nullptr)
        return nullptr;
    block[0] = size;
    pugixml_live += size;
    pugixml_peak = std::max(pugixml_peak, pugixml_live);
    return block + 2;
}

// Steps back over the header to find the size and the address malloc returned, so it may only be
// given pointers from counted_allocate. Null must leave before that step, as it has no header.
void counted_free(void *p)
{
    if (p == nullptr)
        return;
    size_t *block = static_cast<size_t *>(p) - 2;
    pugixml_live -= block[0];
    std::free(block);
}

int report_memory()
{
    std::string text;
    text.reserve(11 << 20);
    text = units_document(10 << 20);
    const double mb = 1024.0 * 1024.0;

    // The engine's heap counts its peak over the whole process: the text
    // above was made with room to spare, so the parse is what raises it.
    vko::DefaultHeap *heap = vko::default_heap();
    // The baseline that both engine figures subtract, so that bytes already live before the parse
    // are not charged to the document.
    const size_t before = heap->live_bytes();
    size_t kept = 0;
    {
        vko::XMLDocument document;
        vko::Archive in("units.xml",
                        new vko::ConstMemoryDataStore(text.data(), static_cast<uint32_t>(text.size()), false), 0,
                        text.size(), false);
        if (!document.parse(in))
            return 1;
        // Read while the document is still alive; after the closing brace its memory would be gone
        // from the count.
        kept = heap->live_bytes() - before;
    }
    const size_t engine_peak = heap->peak_bytes() - before;

    // The hooks must be in place before the pugixml document below exists: a block from the
    // default allocator has no size header, and counted_free could not handle it.
    pugi::set_memory_management_functions(counted_allocate, counted_free);
    size_t pugixml_kept = 0;
    {
        pugi::xml_document document;
        if (!document.load_buffer(text.data(), text.size()))
            return 1;
        // The live count includes the copy of the text that load_buffer made, because the document
        // keeps it and its strings point into it.
        pugixml_kept = pugixml_live;
    }
    std::printf("units 10 MB (%.1f MB of text)\n", text.size() / mb);
    std::printf("  engine:  peak %.1f MB during the parse, %.1f MB kept by the document\n", engine_peak / mb,
                kept / mb);
    std::printf("  pugixml: peak %.1f MB during the parse, %.1f MB kept by the document\n", pugixml_peak / mb,
                pugixml_kept / mb);
    return 0;
}

// A compiled form of the text, as compiled_run reads it.
std::string compiled_form(const std::string &text)
{
    // Goes through a whole engine document: parse the text, write the tree in binary to an archive
    // in memory, then copy the archive's bytes into a string. A text that does not parse aborts
    // the program.
    vko::XMLDocument parsed;
    vko::Archive in("bench.xml", new vko::ConstMemoryDataStore(text.data(), static_cast<uint32_t>(text.size()), false),
                    0, text.size(), false);
    if (!parsed.parse(in))
        std::abort();
    vko::Archive out("bench.xmb", new vko::MemoryDataStore(), 0, 0, true);
    parsed.write_binary(out);
    std::string compiled(out.size(), '\0');
    // Back to the start, so that the read returns the bytes just written; the string already has
    // the archive's full size.
    out.set_position(0, 0);
    out.checked_read(compiled.data(), static_cast<uint32_t>(compiled.size()));
    return compiled;
}

// The document and its archive are built and destroyed in every call, so their setup and release
// count towards the time, as in the parse functions.
void compiled_read(const std::string &compiled)
{
    vko::XMLDocument document;
    vko::Archive archive("bench.xmb",
                         new vko::ConstMemoryDataStore(compiled.data(), static_cast<uint32_t>(compiled.size()), false),
                         0, compiled.size(), false);
    document.read_binary(archive);
    benchmark::DoNotOptimize(document.num_children());
}

int report_fastest(int rounds)
{
    struct Document {
        const char *name;
        std::string text;
    };
    const Document documents[] = {
        {"settings 10 KB", settings_document(10 << 10)},
        {"units 1 MB", units_document(1 << 20)},
        {"strings 10 MB", text_document(10 << 20)},
        {"units 10 MB", units_document(10 << 20)},
    };
    using Clock = std::chrono::steady_clock;
    for (const Document &d : documents) {
        const std::string compiled = compiled_form(d.text);
        // The order fixes the indexes used below: 0 is the engine, 1 pugixml, 2 expat, and 3,
        // which is not in this array, the compiled read.
        void (*const parses[])(const std::string &) = {engine_parse, pugixml_parse, expat_parse};
        double fastest[4] = {1e30, 1e30, 1e30, 1e30};
        // Small documents get more rounds, so that each takes about as long.
        const int count = std::max(30, static_cast<int>(rounds * (10 << 10) / d.text.size()));
        for (int round = 0; round < count; ++round) {
            for (int which = 0; which < 4; ++which) {
                const Clock::time_point start = Clock::now();
                if (which < 3)
                    parses[which](d.text);
                else
                    compiled_read(compiled);
                fastest[which] = std::min(fastest[which], std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        const double mb = d.text.size() / (1024.0 * 1024.0);
        // The array holds seconds, so the ratios of speed are the inverse ratios of time. If the
        // engine takes 0.02 s, pugixml 0.01 s and the compiled read 0.005 s, engine/pugixml prints
        // 0.50 and compiled/engine 4.0.
        std::printf("%-15s engine %7.1f MB/s  pugixml %7.1f MB/s  expat %7.1f MB/s  compiled %7.1f MB/s"
                    "  (engine/pugixml %.2f, compiled/engine %.1f)\n",
                    d.name, mb / fastest[0], mb / fastest[1], mb / fastest[2], mb / fastest[3],
                    fastest[1] / fastest[0], fastest[0] / fastest[3]);
    }
    return 0;
}

int write_compiled(const std::string &directory)
{
    // The directory has to exist first, because an ofstream creates the file but not the
    // directories above it.
    std::filesystem::create_directories(directory + "/data");
    const std::string text = units_document(1600 << 10);
    {
        // Binary mode keeps the line ends as generated. The enclosing block closes the stream, so
        // the file is complete before the engine loads it.
        std::ofstream out(directory + "/data/units.xml", std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // The same directory is mounted twice, once in the list that is searched for reading and once
    // in the list for writing, so the load finds the XML there and its compiled form has a place
    // to go.
    auto *root = new vko::PriorityFileSystem();
    root->mount("/", new vko::DiskFileSystem(directory + "/"), 400, vko::PriorityFileSystem::SEARCH_LIST, true);
    root->mount("/", new vko::DiskFileSystem(directory + "/"), 200, vko::PriorityFileSystem::WRITE_LIST, true);
    vko::VirtualFileSystem files;
    files.set_root(root, true);
    // Compiling is switched on before the load below, since the load is what writes the compiled
    // file.
    vko::XMLDocument::set_compile_on_load(true);
    vko::XMLDocument document;
    document.set_skip_compiled(true);
    if (!document.parse_from_file("data/units.xml", 0))
        return 1;
    const std::string compiled = directory + "/compiled/win32/data/units.xmb";
    // file_size throws when the file does not exist, so a load that wrote no compiled form ends
    // the program here and prints no size.
    std::printf("%s: %ju bytes\n", compiled.c_str(), static_cast<uintmax_t>(std::filesystem::file_size(compiled)));
    return 0;
}

} // namespace

// The reports are picked by the first argument alone and return before the benchmark library sees
// the command line. Without a directory, --write-compiled matches no report and goes on to the
// benchmarks.
int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0)
        return report_memory();
    if (argc >= 2 && std::strcmp(argv[1], "--fastest") == 0)
        return report_fastest(argc >= 3 ? std::atoi(argv[2]) : 2000);
    if (argc >= 3 && std::strcmp(argv[1], "--write-compiled") == 0)
        return write_compiled(argv[2]);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
