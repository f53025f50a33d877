#pragma once

// Data that lies outside the game's own files or that parties compare:
// small text values shared by the maker's programs in the user's registry
// (optionally bound to this machine), a digest over sampled pieces of the
// game data, and the id of the installed data set.

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

// Where the shared values live: one registry value per script key.
inline constexpr const char *SHARED_DATA_KEY = "Software\\Quellan\\Shared";

// The texts the machine identity is chosen from, in order: link-layer
// addresses, the node of a time-based UUID, the root file system's id, and
// the time-stamp counter only when nothing else answered. Printed on INF.
std::vector<std::string> machine_identity_candidates();
// The first candidate, unless "engine_id" holds another of them: that one
// stays, so the order in which adapters come does not change the identity.
// Writes "engine_id".
std::string choose_machine_identity(const std::vector<std::string> &candidates);
// Worked out once per process; main thread only.
const std::string &machine_identity();

// True when the value was written; an empty key or value is a failed check.
bool write_shared_data(const std::string &key, const std::string &value, bool bind_to_machine);
// True when the stored text equals the expected value (or, bound, its
// digest with the machine identity).
bool compare_shared_data(const std::string &key, const std::string &expected_value, bool bind_to_machine);

// The 32-digit digest over the seed, the start value, blocks of the two
// bundles and of the extra files, and the files under "local", read
// through the program-wide file system.
std::string sample_data(float start, const std::vector<std::string> &extra_files);

// The data set's id from "bundles/common.des": "<id file missing>",
// "<id not set>", or its first 22 bytes mapped through our table up to the
// first byte outside it.
std::string disc_id();

} // namespace vko
