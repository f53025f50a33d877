#pragma once

// One owned operating-system handle: a file descriptor here. It is closed
// on request, and at the latest when the owner goes away.

namespace vko {

class Win32Handle {
public:
    static constexpr int INVALID = -1;

    Win32Handle() = default;
    explicit Win32Handle(int handle) : _handle(handle) {}
    ~Win32Handle() { close(); }

    Win32Handle(Win32Handle &&other) noexcept : _handle(other._handle) { other._handle = INVALID; }
    Win32Handle &operator=(Win32Handle &&other) noexcept;
    Win32Handle(const Win32Handle &) = delete;
    Win32Handle &operator=(const Win32Handle &) = delete;

    int get() const { return _handle; }
    bool valid() const { return _handle >= 0; }

    void close();

private:
    int _handle = INVALID;
};

} // namespace vko
