#pragma once

// The producer that textures of model files get: it picks a parser by the
// extension of its file name, and shows a checkerboard (logging the missing
// file) when the file cannot be found. It is a persistent object only by
// type; it is no longer stored.

#include "veskox/image/imageparser.h"
#include "veskox/persistent/persistentobject.h"

#include <cstdint>
#include <memory>

namespace vko {

class GeneralImageParser : public PersistentObject, public ImageParser {
public:
    static constexpr uint32_t TYPE_ID = 0x03532976;

    GeneralImageParser(uint32_t width, uint32_t height);
    explicit GeneralImageParser(const Archive &input);
    ~GeneralImageParser() override;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // Both raise: the class has no stored form any more.
    VKO_PERSISTENT_STORED_FORM;
    PersistentObject *clone() const override { return nullptr; }

    // Opens the named file when no input was given, then a parser for it.
    void open() override;
    void close() override;
    void info(ImageInfo &out) override { out = _info; }
    // These go to the parser that open chose, and raise before there is one.
    bool is_dynamic() const override;
    uint32_t level_count() override;
    uint32_t face_count() override;
    void select_face(uint32_t face) override;
    void read(void *destination, void *palette, const ImageInfo &requested) override;

private:
    ImageParser &current() const;

    std::unique_ptr<ImageParser> _current_parser;
    ImageInfo _info;
};

} // namespace vko
