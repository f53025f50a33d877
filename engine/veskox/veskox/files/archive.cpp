#include "veskox/files/archive.h"

#include "platform/files.h"

#include "veskox/collections/symboltable.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace vko {

Archive::Archive(const std::string &name, DataStore *store, uint64_t offset, uint64_t size, bool unbounded)
    : _name(name), _offset(offset), _size(size), _unbounded(unbounded), _store(store)
{
}

Archive::Archive(const Archive &parent, uint64_t offset, uint64_t size, bool unbounded)
    : _name(parent._name), _offset(parent._offset + offset), _size(size), _unbounded(unbounded),
      _closed(parent._closed), _store(parent._store)
{
    // A window never reaches beyond a bounded parent: a negative size, an
    // unbounded window (whatever its size) and a start that wraps are
    // refused along with a window past the parent's end.
    bool accepted;
    if (static_cast<int64_t>(size) < 0 || _offset < parent._offset)
        accepted = false;
    else if (parent._unbounded)
        accepted = true;
    else if (unbounded)
        accepted = false;
    else
        accepted = size == 0 || (offset <= parent._size && size <= parent._size - offset);
    if (!accepted)
        throw std::range_error("Attempt to grow archive " + parent.shown_name() + " beyond limits");
}

Archive &Archive::operator=(const Archive &other)
{
    if (this == &other)
        return *this;
    _name = other._name;
    _store = other._store;
    _offset = other._offset;
    _size = other._size;
    _position = other._position;
    _unbounded = other._unbounded;
    _closed = other._closed;
    return *this;
}

void Archive::check_open() const
{
    VKO_ASSERT(!_closed, "[Archive]: Cannot perform operations on a closed archive");
}

void Archive::check_usable() const
{
    VKO_ASSERT(_store.get() != 0, "[Archive]: null data store");
    check_open();
}

uint64_t Archive::set_position(uint64_t value, int origin)
{
    check_open();
    if (_store)
        _store->flush();
    uint64_t target = 0;
    bool representable = true;
    switch (origin) {
    case 0: target = value; break;
    case 1:
        target = _position + value;
        representable = target >= _position;
        break;
    case 2:
        target = _size - value;
        representable = value <= _size;
        break;
    default: break;
    }
    // Even an unbounded archive cannot move before its start or so far that
    // its store position would wrap.
    if (!representable || (!_unbounded && target > _size) || _offset + target < _offset)
        throw std::range_error("Archive::set_position() Attempt to seek past end of archive '" + shown_name() + "'");
    if (target > _size)
        _size = target;
    _position = target;
    return _position;
}

uint64_t Archive::size()
{
    if (_store && _store->size_may_change())
        _size = _store->size();
    return _size;
}

bool Archive::reaches_past_end(uint64_t count) const
{
    const uint64_t at = _offset + _position;
    return (!_unbounded && count > _size - _position) || at < _offset || at + count < at;
}

void Archive::raise_past_end(const char *operation, const char *verb) const
{
    throw std::range_error(std::string("Archive::") + operation + "() Attempt to " + verb + " past end of archive '" +
                           shown_name() + "'");
}

void Archive::check_end(const char *operation, const char *verb, uint64_t count) const
{
    if (reaches_past_end(count))
        raise_past_end(operation, verb);
}

void Archive::copy_rest_to(Archive &destination)
{
    constexpr uint64_t PIECE = 65536;
    std::vector<char> buffer(PIECE);
    while (position() < size()) {
        const uint32_t count = static_cast<uint32_t>(std::min(PIECE, size() - position()));
        checked_read(buffer.data(), count);
        destination.checked_write(buffer.data(), count);
    }
}

// Formats read field by field: the checks stay in line, their failures
// (which build texts) out of it.
uint32_t Archive::checked_read(void *destination, uint32_t count)
{
    if (!_store.get() || _closed) [[unlikely]]
        check_usable();
    if (reaches_past_end(count)) [[unlikely]]
        raise_past_end("checked_read", "read");
    const uint32_t n = _store->read(_offset + _position, destination, count);
    _position += n;
    return n;
}

std::unique_ptr<char[]> Archive::read_rest(size_t &count)
{
    const uint64_t end = size();
    const size_t remaining = static_cast<size_t>(end > _position ? end - _position : 0);
    std::unique_ptr<char[]> bytes(new char[remaining]);
    count = 0;
    while (count < remaining) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(remaining - count, size_t(1) << 30));
        const uint32_t read = checked_read(bytes.get() + count, chunk);
        count += read;
        if (read < chunk)
            break;
    }
    return bytes;
}

void Archive::checked_write(const void *source, uint32_t count)
{
    check_usable();
    check_end("checked_write", "write", count);
    const uint32_t n = _store->write(_offset + _position, source, count);
    _position += n;
    if (_position > _size)
        _size = _position;
}

void Archive::read_cstring(std::string &out)
{
    check_usable();
    // Only the archive's own bytes are searched: a string without its zero
    // ends where the archive does, not in whatever follows in the store.
    const uint64_t limit = _size > _position ? _size - _position : 0;
    out.clear();
    uint64_t k = 0;
    while (k < limit) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(16, limit - k));
        out.resize(k + chunk);
        _store->read(_offset + _position + k, out.data() + k, chunk);
        const char *zero = static_cast<const char *>(std::memchr(out.data() + k, 0, chunk));
        if (zero) {
            const size_t z = static_cast<size_t>(zero - out.data());
            out.resize(z);
            _position = std::min(_position + z + 1, _size);
            return;
        }
        k += chunk;
    }
    _position = std::max(_position, _size);
}

void Archive::read_idstring(idstring &out)
{
    std::string text;
    read_cstring(text);
    out = idstring(text);
}

void Archive::read_line(std::string &out)
{
    check_usable();
    const uint64_t remaining = _size > _position ? _size - _position : 0;
    out.clear();
    uint64_t k = 0;
    for (;;) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(512, remaining - k));
        out.resize(k + chunk);
        _store->read(_offset + _position + k, out.data() + k, chunk);
        const char *begin = out.data() + k;
        const char *feed = static_cast<const char *>(std::memchr(begin, '\n', chunk));
        const char *zero = static_cast<const char *>(std::memchr(begin, 0, chunk));
        const uint64_t n = feed ? static_cast<uint64_t>(feed - out.data()) : k + chunk;
        const uint64_t z = zero ? static_cast<uint64_t>(zero - out.data()) + 1 : k + chunk + 1;
        uint64_t length = std::min({n, z, remaining});
        if (length == k + chunk && length < remaining) {
            k += chunk;
            continue;
        }
        // A zero byte ends the line but stays in it, and the byte after it
        // is skipped too: data written that way relies on it.
        _position = std::min(_position + length + 1, _size);
        if (feed && length == n && length > 0 && out[length - 1] == '\r')
            --length;
        out.resize(length);
        return;
    }
}

void Archive::write_text(const char *data, size_t size)
{
    // A bounded archive is checked for the whole text first, so a refused
    // write writes nothing; texts may exceed what one transfer carries.
    check_usable();
    check_end("checked_write", "write", size);
    while (size > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        checked_write(data, chunk);
        data += chunk;
        size -= chunk;
    }
}

void Archive::write_cstring(const std::string &text)
{
    write_text(text.c_str(), text.size() + 1);
}

void Archive::write_line(const std::string &text)
{
    write_text((text + "\r\n").data(), text.size() + 2);
}

std::string Archive::shown_name() const { return platform::shown_path(_name); }

void Archive::set_name(const std::string &name)
{
    check_open();
    _name = name;
}

void Archive::flush()
{
    check_usable();
    _store->flush();
}

bool Archive::close()
{
    if (_store && _store->valid()) {
        // A failed flush is raised only once the archive is closed: the
        // caller's retry or clean-up must not meet a half-closed archive.
        std::exception_ptr failure;
        try {
            _store->flush();
        } catch (...) {
            failure = std::current_exception();
        }
        _store.reset();
        _closed = true;
        _name.clear();
        _offset = 0;
        _size = 0;
        _position = 0;
        _unbounded = false;
        if (failure)
            std::rethrow_exception(failure);
    }
    return _closed;
}

} // namespace vko
