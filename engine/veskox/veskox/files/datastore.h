#pragma once

// Random-access byte containers behind archives. A store has no position of
// its own: every transfer names one, so archives sharing a store keep theirs.

#include <cstdint>

namespace vko {

class ScriptRef;

class DataStore {
public:
    virtual ~DataStore();
    // Answer the number of bytes moved; a read answers fewer at the end of
    // the store and 0 past it.
    virtual uint32_t write(uint64_t position, const void *source, uint32_t count) = 0;
    virtual uint32_t read(uint64_t position, void *destination, uint32_t count) = 0;
    virtual bool valid();
    virtual uint64_t size();
    // Whether an archive must ask size() again instead of trusting its record.
    virtual bool size_may_change();
    // Offered a script registry reference to keep alive with the store. The
    // base keeps nothing; the reference stays the caller's, released with
    // the caller's copy.
    virtual void hook(const ScriptRef &reference);
    virtual uint32_t zero();
    // Hands writes a store holds back to where they go; errors are those of
    // the writes. Stores that hold nothing back do nothing.
    virtual void flush();
};

// Reads a caller's buffer; refuses writes.
class ConstMemoryDataStore : public DataStore {
public:
    // An owned buffer must come from ::operator new and is freed with the store.
    ConstMemoryDataStore(const void *data, uint32_t size, bool owns_data);
    ~ConstMemoryDataStore() override;
    ConstMemoryDataStore(const ConstMemoryDataStore &) = delete;
    ConstMemoryDataStore &operator=(const ConstMemoryDataStore &) = delete;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;
    uint64_t size() override { return _size; }

private:
    const uint8_t *_data;
    uint32_t _size;
    bool _owns_data;
};

// A growable buffer. Sizes stay 32-bit: a write ending beyond 4 GiB is refused.
class MemoryDataStore : public DataStore {
public:
    MemoryDataStore() = default;
    ~MemoryDataStore() override;
    MemoryDataStore(const MemoryDataStore &) = delete;
    MemoryDataStore &operator=(const MemoryDataStore &) = delete;

    uint32_t write(uint64_t position, const void *source, uint32_t count) override;
    uint32_t read(uint64_t position, void *destination, uint32_t count) override;
    uint64_t size() override { return _size; }
    uint32_t capacity() const { return _capacity; }

private:
    uint8_t *_data = nullptr;
    uint32_t _size = 0;
    uint32_t _capacity = 0;
};

} // namespace vko
