#pragma once

// A blob root with every kind of in-place member (plain words, texts,
// records pairing a word with a text, arrays of arrays, a text of its own),
// built the way blob users build theirs, and a description of everything it
// reaches that must read the same from whatever space holds it.

#include "veskox/collections/inplaceallocator.h"
#include "veskox/collections/inplacearray.h"
#include "veskox/collections/inplacebuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vko::testing {

struct InplaceNamed {
    uint32_t id;
    InplaceString name;

    template <class From, class To> void copy_from(const InplaceNamed &source, const From &from, To &to)
    {
        id = source.id;
        name.copy_from(source.name, from, to);
    }
    bool valid(const InplaceBlob &blob) const { return name.valid(blob); }
    template <class Space> void relocate(uint32_t delta, Space &space) { name.relocate(delta, space); }
};

struct InplaceSample {
    static constexpr uint32_t TAG = 0x5a3b1e00;

    InplaceArray<float> values;
    InplaceArray<InplaceString> names;
    InplaceArray<InplaceNamed> entries;
    InplaceArray<InplaceArray<uint32_t>> groups;
    InplaceString title;

    template <class From, class To> void copy_from(const InplaceSample &source, const From &from, To &to)
    {
        values.copy_from(source.values, from, to);
        names.copy_from(source.names, from, to);
        entries.copy_from(source.entries, from, to);
        groups.copy_from(source.groups, from, to);
        title.copy_from(source.title, from, to);
    }
    bool valid(const InplaceBlob &blob) const
    {
        return values.valid(blob) && names.valid(blob) && entries.valid(blob) && groups.valid(blob) &&
               title.valid(blob);
    }
    template <class Space> void relocate(uint32_t delta, Space &space)
    {
        values.relocate(delta, space);
        names.relocate(delta, space);
        entries.relocate(delta, space);
        groups.relocate(delta, space);
        title.relocate(delta, space);
    }
};

template <class Space> std::string text_of(const InplaceString &s, Space &space)
{
    const char *text = s.c_str(space);
    return text ? "\"" + std::string(text) + "\"" : "null";
}

template <class Space> std::string describe(const InplaceSample &r, Space &space)
{
    std::string out = "title " + text_of(r.title, space) + "\nvalues";
    for (float v : r.values.span(space))
        out += " " + std::to_string(v);
    out += "\nnames";
    for (const InplaceString &s : r.names.span(space))
        out += " " + text_of(s, space);
    out += "\nentries";
    for (const InplaceNamed &e : r.entries.span(space))
        out += " " + std::to_string(e.id) + "=" + text_of(e.name, space);
    out += "\ngroups";
    for (const InplaceArray<uint32_t> &g : r.groups.span(space)) {
        out += " [";
        for (uint32_t v : g.span(space))
            out += " " + std::to_string(v);
        out += " ]";
    }
    return out + "\n";
}

// Fills a sample in the container from the words: each word a name, an
// entry (its position and the word) and a value (its length); group i
// holds 0..i-1 for each of the first `groups` words.
template <class Container>
void fill_sample(InplaceSample &r, Container &c, const std::vector<std::string> &words, const std::string &title,
                 int groups)
{
    const auto n = static_cast<int32_t>(words.size());
    float *values = r.values.allocate(n, c);
    InplaceString *names = r.names.allocate(n, c);
    InplaceNamed *entries = r.entries.allocate(n, c);
    for (int32_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(words[i].size());
        names[i].assign(words[i], c);
        entries[i].id = static_cast<uint32_t>(i);
        entries[i].name.assign(words[i], c);
    }
    InplaceArray<uint32_t> *g = r.groups.allocate(groups, c);
    for (int32_t i = 0; i < groups; ++i) {
        uint32_t *members = g[i].allocate(i, c);
        for (int32_t k = 0; k < i; ++k)
            members[k] = static_cast<uint32_t>(k);
    }
    if (!title.empty())
        r.title.assign(title, c);
}

// The users' pattern: built in an allocator of 16 KB chunks, deep-copied
// into a buffer of the allocator's total size.
inline InplaceBuffer build_sample(uint32_t version, const std::vector<std::string> &words,
                                  const std::string &title = "sample", int groups = 3)
{
    InplaceAllocator allocator(16384);
    auto *draft = new (allocator.allocate(sizeof(InplaceSample), 4)) InplaceSample{};
    fill_sample(*draft, allocator, words, title, groups);
    InplaceBuffer buffer(InplaceSample::TAG, version, allocator.total_size());
    auto *root = new (buffer.allocate(sizeof(InplaceSample), 4)) InplaceSample{};
    root->copy_from(*draft, allocator, buffer);
    return buffer;
}

inline std::string bytes_of(const InplaceBuffer &buffer) { return std::string(buffer.begin(), buffer.used()); }

// A sample blob as a builder elsewhere writes it: every record holds the
// address it had at `base`, and the header says so.
inline std::string with_addresses(const std::string &offsets, uint32_t base)
{
    struct BuiltAt {
        char *begin;
        uint32_t base;
        void *resolve(uint32_t address) const { return address ? begin + (address - base) : nullptr; }
    };
    std::string bytes = offsets;
    BuiltAt space{bytes.data(), base};
    static_cast<InplaceSample *>(space.resolve(base + sizeof(InplaceHeader)))->relocate(base, space);
    std::memcpy(bytes.data() + offsetof(InplaceHeader, base), &base, sizeof(base));
    return bytes;
}

} // namespace vko::testing
