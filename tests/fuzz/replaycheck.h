#pragma once

// Every seed of a corpus must reach the reader its target is for. A target
// calls missed_reader when an input stops short of it (an XML file that
// does not parse, or parses as nothing): the corpus replay then fails for
// that seed, while fuzzing goes on as such inputs are common there.

namespace vko::fuzz {

#if VKO_FUZZ_REPLAY
void missed_reader(const char *why); // replay_main.cpp
#else
inline void missed_reader(const char *) {}
#endif

} // namespace vko::fuzz
