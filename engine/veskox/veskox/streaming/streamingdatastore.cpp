/*
 * Serves reads of one file from a sliding window of chunk requests, which FileRequestManager loads
 * ahead of the reader. The constructor queues the first window from position 0. A read brings the
 * chunk covering its position to the front, by rolling the window forward or, when no chunk covers
 * it, by rebuilding the window with recentre; it then has that request completed if it is not done
 * and copies from its buffer. New chunks take their position from the last one in _chunks, so the
 * order of that list matters.
 */
#include "veskox/streaming/streamingdatastore.h"

#include "veskox/utility/error.h"
#include "veskox/streaming/filerequestmanager.h"

#include <algorithm>
#include <cstring>

namespace vko {

StreamingDataStore::StreamingDataStore(const std::string &path, int32_t file_size, bool loop, int32_t chunk_size,
                                       int32_t window)
    : _path(path), _chunk_size(chunk_size), _window(window), _file_size(file_size), _loop(loop ? 1 : 0)
{
    // recentre divides by the chunk size, so zero is ruled out here. A window of 0 or less queues
    // nothing yet; the first read then works with the single chunk that recentre adds.
    VKO_ASSERT(_chunk_size > 0, "Invalid chunk size");
    while (static_cast<int32_t>(_chunks.size()) < _window)
        append_chunk();
}

StreamingDataStore::~StreamingDataStore()
{
    try {
        while (!_chunks.empty())
            drop_first();
    } catch (...) {
    }
}

uint32_t StreamingDataStore::write(uint64_t, const void *, uint32_t)
{
    VKO_ASSERT(false, "StreamingDataSource is not writable.");
    return 0;
}

void StreamingDataStore::append_chunk()
{
    // With 4096-byte chunks and a looping file of 10000 bytes the positions run 0, 4096, 8192 and
    // then 0 again, since 12288 is past the end. Without looping the next one is 12288.
    int64_t position = _chunks.empty() ? 0 : _chunks.back().position + _chunk_size;
    if (_loop && position >= _file_size)
        position = 0;
    add_chunk(position);
}

void StreamingDataStore::add_chunk(int64_t position)
{
    auto *request = new FileRequest(_path);
    request->set_position(static_cast<uint32_t>(position));
    request->set_size(static_cast<uint32_t>(_chunk_size));
    request->set_priority(1);
    // With room made beforehand, push_back cannot throw once the manager holds the request.
    _chunks.reserve(_chunks.size() + 1);
    try {
        FileRequestManager::instance()->add_request(request);
    } catch (...) {
        delete request;
        throw;
    }
    _chunks.push_back({request, position});
}

void StreamingDataStore::drop_first()
{
    FileRequest *request = _chunks.front().request;
    // The entry goes before the cancel, so a cancel that throws leaves no pointer behind to be
    // cancelled a second time.
    _chunks.erase(_chunks.begin());
    FileRequestManager::instance()->cancel_request(request);
}

void StreamingDataStore::recentre(uint64_t position)
{
    while (!_chunks.empty())
        drop_first();
    if (_loop && _file_size > 0)
        position %= static_cast<uint64_t>(_file_size);
    // The first chunk starts at the chunk boundary at or before the position.
    add_chunk(static_cast<int64_t>(position / _chunk_size) * _chunk_size);
    while (static_cast<int32_t>(_chunks.size()) < _window)
        append_chunk();
}

bool StreamingDataStore::covers(const Chunk &chunk, uint64_t position) const
{
    return chunk.position >= 0 && static_cast<uint64_t>(chunk.position) <= position &&
           position < static_cast<uint64_t>(chunk.position) + static_cast<uint64_t>(_chunk_size);
}

uint32_t StreamingDataStore::read(uint64_t position, void *destination, uint32_t count)
{
    uint32_t answer = 0;
    auto *out = static_cast<uint8_t *>(destination);
    while (count > 0) {
        // A looping store reads the file round and round; without this a
        // position past the end would never be covered.
        if (_loop && _file_size > 0)
            position %= static_cast<uint64_t>(_file_size);
        if (std::none_of(_chunks.begin(), _chunks.end(), [&](const Chunk &c) { return covers(c, position); }))
            recentre(position);
        while (!covers(_chunks.front(), position)) {
            // Appending comes first because the new position derives from the last chunk: in a
            // window of one, dropping first would empty the list and restart at 0.
            append_chunk();
            drop_first();
        }
        Chunk &first = _chunks.front();
        FileRequestManager *manager = FileRequestManager::instance();
        if (first.request->status() != REQSTAT_DONE)
            manager->complete_request(first.request);
        // Only the bytes the file really had count: a short or failed chunk
        // ends the read instead of handing out stale buffer bytes.
        const uint64_t offset = position - static_cast<uint64_t>(first.position);
        const uint32_t valid = first.request->status() == REQSTAT_DONE ? first.request->loaded_size() : 0;
        // Leaving here also keeps valid - offset below from wrapping round.
        if (offset >= valid)
            break;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, valid - offset));
        std::memcpy(out, first.request->buffer() + offset, n);
        out += n;
        position += n;
        answer += n;
        count -= n;
        if (first.request->size() < static_cast<uint32_t>(_chunk_size))
            break;
    }
    return answer;
}

int StreamingDataStore::ready_chunks() const
{
    int n = 0;
    for (const Chunk &c : _chunks) {
        if (c.request->status() != REQSTAT_DONE)
            break;
        ++n;
    }
    return n;
}

} // namespace vko
