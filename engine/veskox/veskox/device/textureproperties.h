#pragma once

// What the resource database keeps beside each "texture" entry: the
// metadata the texture cache sizes and classifies new textures by. The
// index gives it as "metadata" children (key, value); the compiled index
// as 13 packed bytes: colour-map flag, width, height, category's index in
// the index's string table.

#include "veskox/collections/symboltable.h"
#include "veskox/config/databaseentry.h"

#include <cstdint>
#include <memory>

namespace vko {

class TextureProperties final : public DatabaseEntry::CustomData {
public:
    static constexpr uint32_t BINARY_SIZE = 13;

    // For entries of type "texture"; the texture cache and the data
    // compiler call it before their databases load.
    static void register_creator();
    static std::unique_ptr<DatabaseEntry::CustomData> create() { return std::make_unique<TextureProperties>(); }

    std::unique_ptr<CustomData> clone() const override { return std::make_unique<TextureProperties>(*this); }
    // "metadata" nodes with the keys "width", "height", "content_type"
    // ("COLORMAP" or not) and "category"; anything else changes nothing.
    void read_child(const Node &child) override;
    void collect_strings(StringPool &pool) const override;
    void write_binary(Archive &archive, StringPool &pool) const override;
    void read_binary(Archive &archive, StringPool &pool) override;

    bool color_map = false;
    int32_t width = 0;
    int32_t height = 0;
    idstring category;
};

} // namespace vko
