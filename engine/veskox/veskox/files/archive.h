#pragma once

// A positioned, size-checked window of a data store: every file and memory
// format is read and written through one. Copies share the store and keep
// their own positions; the last one to go deletes the store. Values travel
// as their in-memory bytes; the archive adds nothing of its own.
//
// A store may hold writes back (files do): a seek, close and flush hand
// them on, and raise what their writing raises.

#include "veskox/files/datastore.h"
#include "veskox/utility/sharedpointer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vko {

class idstring;

class Archive {
public:
    // A null store with an empty name stands for a file that could not be
    // opened. An unbounded archive grows when written or positioned past
    // its end (archives opened for writing).
    explicit Archive(const std::string &name = std::string(), DataStore *store = nullptr, uint64_t offset = 0,
                     uint64_t size = 0, bool unbounded = false);
    // A window of the parent starting at `offset` from the parent's start.
    // Raises std::range_error when the window would reach beyond a bounded
    // parent, is unbounded over a bounded parent, or has a negative size.
    Archive(const Archive &parent, uint64_t offset, uint64_t size, bool unbounded);
    Archive(const Archive &other) = default;
    Archive &operator=(const Archive &other);
    ~Archive() = default;

    // origin 0: from the start, 1: from the current position, 2: back from
    // the end; any other origin goes to 0. Writes held back go first.
    uint64_t set_position(uint64_t value, int origin);
    uint64_t position() const { return _position; }
    uint64_t size();

    uint32_t checked_read(void *destination, uint32_t count);
    void checked_write(const void *source, uint32_t count);
    // The bytes from the position to the end, in one buffer, for readers
    // that parse from memory: as many as the store delivers, which `count`
    // tells. The buffer is not cleared first.
    std::unique_ptr<char[]> read_rest(size_t &count);
    // The bytes from the position to the end go to the destination in
    // pieces of bounded size, whatever the file's size.
    void copy_rest_to(Archive &destination);

    // Text up to a zero byte, which is consumed. Stops at the archive's end.
    void read_cstring(std::string &out);
    void read_idstring(idstring &out);
    // Text up to "\n" or "\r\n" (consumed, not returned) or the archive's end.
    void read_line(std::string &out);
    void write_cstring(const std::string &text);
    void write_line(const std::string &text);

    const std::string &name() const { return _name; }
    // The name as messages show it: '/' between folders, for data-tree
    // paths as for disk paths.
    std::string shown_name() const;
    void set_name(const std::string &name);
    // Lets go of a valid store and answers whether the archive is closed;
    // every later transfer fails. Writes held back go first; when that
    // fails the archive is closed all the same and the error raised.
    bool close();
    // Hands on the writes the store holds back.
    void flush();

    static bool valid(Archive archive) { return archive._store.get() != nullptr; }
    // The shared store, for operations of a store kind beyond transfers.
    DataStore *store() const { return _store.get(); }

    // The archive's own error for a transfer past its end ("read" in
    // "checked_read"), for readers that check their fields themselves.
    [[noreturn, gnu::cold, gnu::noinline]] void raise_past_end(const char *operation, const char *verb) const;

private:
    void check_usable() const;
    void check_open() const;
    void check_end(const char *operation, const char *verb, uint64_t count) const;
    bool reaches_past_end(uint64_t count) const;
    void write_text(const char *data, size_t size);

    std::string _name;
    uint64_t _offset = 0;
    uint64_t _size = 0;
    uint64_t _position = 0;
    bool _unbounded = false;
    bool _closed = false;
    SharedPointer<DataStore> _store;
};

} // namespace vko
