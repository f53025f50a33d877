#pragma once

// Which thread plays which of the engine's fixed roles, so that code anywhere
// can check that it runs where it expects to.

namespace vko {

enum ThreadRole : int {
    MAIN_THREAD = 0,
    LOADING_THREAD = 2,
    FILESTREAMER_THREAD = 3,
};

class ThreadRegistry {
public:
    // Slots by role index; index 1 is kept for a second role of the main
    // thread and nothing registers at index 4.
    static constexpr int ROLE_COUNT = 5;

    // The calling thread takes the role.
    static void register_thread(int role);
    static void unregister_thread(int role);

    // True when the role is registered and the calling thread holds it.
    static bool in_thread(int role);
    // True when nobody holds the role, or the calling thread does.
    static bool in_thread_or_unregistered(int role);
};

} // namespace vko
