/*
 * Builds a bundle file as a string in memory. Calls that add index records can be chained and
 * append to one buffer in call order, while placed data is kept aside with its offset. Only
 * bytes() joins the two behind a 16-byte header. The version given at construction selects the
 * record encoding: 1 uses signed marker words, any other value uses tag bytes.
 */
#pragma once

// Writes bundle files for tests: a header, index records in either version's
// encoding, and data placed at chosen offsets behind the index.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vko::testing {

class BundleWriter {
public:
    explicit BundleWriter(uint32_t version) : _version(version) {}

    BundleWriter &file(const std::string &name, uint64_t offset, uint32_t size, bool present = true)
    {
        // In version 1 the first word is either an offset or a negative marker, -1 for a directory
        // and -2 for the end. An offset of 0x80000000 or more would turn negative and read as a
        // marker, so it is refused.
        if (_version == 1) {
            if (offset > INT32_MAX)
                throw std::logic_error("a version-1 offset is a positive 32-bit word");
            word<int32_t>(static_cast<int32_t>(offset));
        } else {
            _records += '\x02';
            word<uint64_t>(offset);
        }
        word<uint32_t>(size);
        return flag_and_name(present, name);
    }
    BundleWriter &dir(const std::string &name, bool present = true)
    {
        if (_version == 1)
            word<int32_t>(-1);
        else
            _records += '\x01';
        return flag_and_name(present, name);
    }
    // The end mark is written only on request; bytes() does not add one.
    BundleWriter &end()
    {
        if (_version == 1)
            word<int32_t>(-2);
        else
            _records += '\x03';
        return *this;
    }
    BundleWriter &raw(const std::string &bytes)
    {
        _records += bytes;
        return *this;
    }
    // Data at an absolute offset of the bundle, behind the index.
    BundleWriter &place(uint64_t offset, const std::string &data)
    {
        _data.emplace_back(offset, data);
        return *this;
    }

    std::string bytes() const
    {
        std::string out = "BNDL";
        append(out, _version);
        append(out, uint32_t(0));
        append(out, uint32_t(0));
        out += _records;
        // Data may start right behind the index but not inside it. A version-2 file named "a"
        // takes 1 + 8 + 4 + 1 + 2 = 16 bytes and the end mark 1, so with the header the first free
        // offset is 33.
        for (const auto &[offset, data] : _data) {
            if (offset < 16 + _records.size())
                throw std::logic_error("placed data overlaps the index");
            // The string only ever grows, with gaps filled by zeros, so pieces can be placed in
            // any order. Where two overlap, the later one wins.
            out.resize(std::max<size_t>(out.size(), offset + data.size()), '\0');
            std::memcpy(out.data() + offset, data.data(), data.size());
        }
        return out;
    }

private:
    template <class T> static void append(std::string &out, T value)
    {
        // Copies the value in the machine's own byte order.
        out.append(reinterpret_cast<const char *>(&value), sizeof(value));
    }
    template <class T> void word(T value) { append(_records, value); }
    BundleWriter &flag_and_name(bool present, const std::string &name)
    {
        _records += present ? '\x01' : '\x00';
        _records += name;
        _records += '\0';
        return *this;
    }

    uint32_t _version;
    std::string _records;
    std::vector<std::pair<uint64_t, std::string>> _data;
};

} // namespace vko::testing
