#pragma once

// The tagged binary form of script values: saved games keep unit and script
// state in it, levels their data, and the script utility's pack and unpack
// carry a list of values as one string. Every value begins with a 32-bit
// tag; nothing else frames the stream.
//
// A write either appends the whole value or, when something inside it
// cannot be written, appends nothing and answers false. Reads take the bytes
// as hostile (saves and peers send them): counts, nesting, string references
// and value type ids are checked before use, and a bad stream raises
// SerializerError or the archive's own error with the stack as it was.

#include "veskox/script/var.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct lua_State;

namespace vko {

class Archive;
class XmlReferenceTable;

class SerializerError : public ErrorWithCStack {
public:
    explicit SerializerError(const std::string &message) : ErrorWithCStack(message) {}
};

class ScriptSerializer {
public:
    enum Tag : uint32_t {
        NIL_TAG = 0x852438D0,
        BOOLEAN_TAG = 0x84E2C64F,
        NUMBER_TAG = 0xB1BC248A,
        STRING_TAG = 0xB45CFFE0,
        TABLE_TAG = 0xAAB9E1DE,
        VALUE_TAG = 0x2063C160,
        OBJECT_TAG = 0xB8AF13EA,
    };

    // Levels of tables, and of objects whose writers and readers write and
    // read values themselves, beyond which nothing is written or read: the
    // walk recurses.
    static constexpr int MAX_DEPTH = 200;

    // Writes the object at the stack index after the object tag and its
    // class type id. Values it writes with write_value count toward the
    // result of the write that called it.
    using ObjectWriter = std::function<void(ScriptSerializer &, Archive &, lua_State *, int)>;
    // Reads what the writer wrote and pushes exactly one value.
    using ObjectReader = std::function<ScriptVar(ScriptSerializer &, Archive &, lua_State *)>;

    ScriptSerializer() = default;
    ScriptSerializer(const ScriptSerializer &) = delete;
    ScriptSerializer &operator=(const ScriptSerializer &) = delete;

    // Set by the owner around a save or load; strings then travel as
    // references into it. Null (the default): inline, with a zero byte.
    void set_string_table(XmlReferenceTable *table) { _string_table = table; }
    XmlReferenceTable *string_table() const { return _string_table; }

    // By class type id; filled by the owner.
    std::map<uint32_t, ObjectWriter> &object_writers() { return _object_writers; }
    std::map<uint32_t, ObjectReader> &object_readers() { return _object_readers; }

    // Appends the value at the stack index; false, appending nothing, when
    // it or something inside it cannot be written (logged on ERR).
    bool write_value(Archive &archive, lua_State *L, int index);
    // Pushes the next value and answers its slot.
    ScriptVar read_value(Archive &archive, lua_State *L);

    // A table's pair count and pairs, without the tag.
    bool write_table(Archive &archive, lua_State *L, int index);
    ScriptVar read_table(Archive &archive, lua_State *L);

private:
    struct Writer;
    struct Reader;

    XmlReferenceTable *_string_table = nullptr;
    std::map<uint32_t, ObjectWriter> _object_writers;
    std::map<uint32_t, ObjectReader> _object_readers;
    // The write in progress, which object writers' own writes join.
    Writer *_writer = nullptr;
    // Nesting of the reads in progress, object readers' reads included.
    int _read_depth = 0;
};

namespace script {

// The script utility's pack: the values from index first to the top, one
// after another, with no string table and no object writers. Pushes the
// string; a value that cannot be written raises the script error
// "pack failed" instead.
int pack(lua_State *L, int first);
// The script utility's unpack: pushes the values of the string at index in
// order and answers their count; bad input raises the script error
// "unpack failed", leaving the stack as it was.
int unpack(lua_State *L, int index);

} // namespace script

} // namespace vko
