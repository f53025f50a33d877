/*
 * Turns lists of paths and contents into the bytes of a descriptor and of one data file per linear
 * file, all in memory. pack_linear_set joins the contents of a linear file into one stream and
 * hands it to pack_stream, which cuts it into blocks of 65536 bytes behind a table of offsets and
 * sizes. The descriptor ties paths to streams through indices: into a string pool, and into one
 * entry list that files and directories share. Numbers are 32-bit, low byte first, written by
 * put_u32.
 */
#pragma once

// Packs linear-file sets for tests: a descriptor and one data file per
// linear file, blocks compressed with the engine's block compressor and
// stored raw when that does not pay. The result stays editable, so tests
// can damage it on purpose.

#include "veskox/streaming/blockcompression.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vko::testing {

struct PackFile {
    std::string path;  // "data/units/tank.xml", '/' separated, no leading one
    std::string content;
};

struct PackLinear {
    std::string name;
    std::vector<PackFile> files;  // in stream order; a path may repeat
};

// The block counts follow the order of the linear files passed in, while data_files is sorted by
// name, so the two can't be walked in step. Two linear files of one name would share a single data
// file, the later one's.
struct PackedSet {
    std::string descriptor;
    std::map<std::string, std::string> data_files;  // linear-file name -> ".fcl" bytes
    std::vector<int> raw_blocks;                     // per linear file in order
    std::vector<int> compressed_blocks;
};

inline void put_u32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Overwrites four bytes in place and never grows the string, so at + 4 must not exceed its size.
inline void set_u32(std::string &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The data file of one stream: header, block table, blocks back to back.
inline std::string pack_stream(const std::string &stream, int *raw = nullptr, int *compressed = nullptr)
{
    const size_t block_size = 65536;
    // Rounds up: 70000 bytes give 2 blocks, of 65536 and 4464 bytes. An empty stream gives none,
    // and the result is then just the 8-byte header.
    const size_t count = (stream.size() + block_size - 1) / block_size;
    std::vector<std::string> blocks;
    for (size_t b = 0; b < count; ++b) {
        const std::string piece = stream.substr(b * block_size, block_size);
        std::string c(piece.size() * 2 + 100, '\0');
        c.resize(static_cast<size_t>(
            compress_block(c.data(), static_cast<unsigned>(c.size()), piece.data(), static_cast<int>(piece.size()))));
        // Only a full block may be stored raw, and a full block stays compressed only below 65536
        // bytes, so for full blocks a stored size of 65536 means raw. A shorter last block stays
        // compressed even if that made it larger.
        if (piece.size() == block_size && c.size() >= block_size) {
            blocks.push_back(piece);
            if (raw)
                ++*raw;
        } else {
            blocks.push_back(c);
            if (compressed)
                ++*compressed;
        }
    }
    std::string out;
    put_u32(out, static_cast<uint32_t>(count));
    put_u32(out, 0);
    // Offsets count from the start of the data file: with 2 blocks the first lies at 8 + 16 = 24.
    uint32_t offset = static_cast<uint32_t>(8 + 8 * count);
    for (const std::string &b : blocks) {
        put_u32(out, offset);
        put_u32(out, static_cast<uint32_t>(b.size()));
        offset += static_cast<uint32_t>(b.size());
    }
    for (const std::string &b : blocks)
        out += b;
    return out;
}

inline PackedSet pack_linear_set(const std::vector<PackLinear> &linears)
{
    std::vector<std::string> pool;
    auto string_index = [&](const std::string &s) {
        for (size_t i = 0; i < pool.size(); ++i)
            if (pool[i] == s)
                return static_cast<uint32_t>(i);
        pool.push_back(s);
        return static_cast<uint32_t>(pool.size() - 1);
    };
    struct Entry {
        std::string dir, name;
        uint32_t size, linear;
    };
    std::vector<Entry> entries;
    std::map<std::string, uint32_t> by_path;
    // directory path ("" or "a/b/") -> entry indices listed in it
    std::map<std::string, std::vector<uint32_t>> dirs;
    // The root is listed even when there are no files.
    dirs[""];
    auto add_dir = [&](const std::string &dir) {
        // Registers dir and every parent, each listed in its parent once.
        std::string parent;
        size_t start = 0;
        for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', start)) {
            const std::string component = dir.substr(start, slash - start);
            const std::string path = dir.substr(0, slash + 1);
            if (!dirs.count(path)) {
                dirs[path];
                // Directories take entry indices too, with size and linear file left at 0.
                entries.push_back({parent, component, 0, 0});
                dirs[parent].push_back(static_cast<uint32_t>(entries.size() - 1));
            }
            parent = path;
            start = slash + 1;
        }
    };
    std::vector<std::vector<uint32_t>> linear_entries(linears.size());
    for (size_t k = 0; k < linears.size(); ++k) {
        for (const PackFile &f : linears[k].files) {
            const size_t slash = f.path.rfind('/');
            const std::string dir = slash == std::string::npos ? "" : f.path.substr(0, slash + 1);
            const std::string name = f.path.substr(slash == std::string::npos ? 0 : slash + 1);
            add_dir(dir);
            auto it = by_path.find(f.path);
            // A repeated path keeps the entry, size and linear file of its first appearance; later
            // ones only add its index again, though their content still goes into the stream.
            if (it == by_path.end()) {
                entries.push_back({dir, name, static_cast<uint32_t>(f.content.size()), static_cast<uint32_t>(k)});
                it = by_path.emplace(f.path, static_cast<uint32_t>(entries.size() - 1)).first;
                dirs[dir].push_back(it->second);
            }
            linear_entries[k].push_back(it->second);
        }
    }
    PackedSet set;
    // Built apart from the descriptor because writing it fills the pool, which has to come first
    // in the result.
    std::string body;
    put_u32(body, static_cast<uint32_t>(entries.size()));
    for (const Entry &e : entries) {
        put_u32(body, string_index(e.dir));
        put_u32(body, string_index(e.name));
        put_u32(body, e.size);
        put_u32(body, e.linear);
    }
    put_u32(body, static_cast<uint32_t>(linears.size()));
    for (size_t k = 0; k < linears.size(); ++k) {
        put_u32(body, string_index(linears[k].name));
        put_u32(body, static_cast<uint32_t>(linear_entries[k].size()));
        for (uint32_t index : linear_entries[k])
            put_u32(body, index);
        std::string stream;
        for (const PackFile &f : linears[k].files) {
            // Taken before the append, so it is where this file starts in the uncompressed stream:
            // sizes 10 and 5 give 0 and 10.
            put_u32(body, static_cast<uint32_t>(stream.size()));
            stream += f.content;
        }
        int raw = 0, compressed = 0;
        set.data_files[linears[k].name] = pack_stream(stream, &raw, &compressed);
        set.raw_blocks.push_back(raw);
        set.compressed_blocks.push_back(compressed);
    }
    put_u32(body, static_cast<uint32_t>(dirs.size()));
    for (const auto &[path, list] : dirs) {
        put_u32(body, string_index(path));
        put_u32(body, static_cast<uint32_t>(list.size()));
        for (uint32_t index : list)
            put_u32(body, index);
    }
    put_u32(set.descriptor, static_cast<uint32_t>(pool.size()));
    for (const std::string &s : pool) {
        set.descriptor += s;
        set.descriptor += '\0';
    }
    set.descriptor += body;
    return set;
}

} // namespace vko::testing
