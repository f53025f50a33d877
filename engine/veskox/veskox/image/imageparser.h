#pragma once

// Image producers that read a file: the input archive and the file name they
// keep, the error their content raises, and the program-wide registry that
// picks a parser by file extension.

#include "veskox/files/archive.h"
#include "veskox/image/imageproducer.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <string>

namespace vko {

// "file name: text".
class ImageParserException : public ErrorWithCStack {
public:
    ImageParserException(const std::string &file_name, const std::string &text);

    [[noreturn]] static void unsupported_color_depth(const std::string &file_name);
};

class ImageParser : public ImageProducer {
public:
    static constexpr uint32_t TYPE_ID = 0x2CB20689;

    ImageParser() = default;
    explicit ImageParser(const Archive &input) : _archive(input) {}

    bool is_kind_of(uint32_t type_id) const override
    {
        return type_id == TYPE_ID || ImageProducer::is_kind_of(type_id);
    }
    uint32_t type_id() const override { return TYPE_ID; }

    virtual std::string file_name() const { return _file_name; }
    void set_file_name(const std::string &name) { _file_name = name; }
    void set_input(const Archive &input) { _archive = input; }

protected:
    // Raises the failed check "bool(_archive)" of the given source without input.
    void check_input(const char *source, int line) const;
    // Any number of bytes from the input's position; a read past its end raises.
    void read_input(void *to, uint64_t count);

    Archive _archive;
    std::string _file_name;
};

using ImageParserCreator = ImageParser *(*)();

// Replaces an earlier creator of the same extension. Extensions are
// case-sensitive and given without the dot. Filled at start-up, read after.
void register_image_parser(const std::string &extension, ImageParserCreator creator);
// A new parser for the extension, or null when none is registered.
ImageParser *create_image_parser(const std::string &extension);

} // namespace vko
