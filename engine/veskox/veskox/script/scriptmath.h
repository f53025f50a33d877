#pragma once

// The engine's additions to the script table "math": trigonometry in
// degrees, a random generator of the scripts' own, a hash-based random
// source, and functions on the script value types (products, stepping,
// random rotations, segment distance, line intersection, vectors from text,
// finiteness, number formatting). They replace standard functions of the
// same name. All numbers are Lua numbers, 32-bit floats.

#include <cstdint>

struct lua_State;

namespace vko::script {

// Adds the functions to the global "math" (made when the state has none)
// and reseeds the script random generator from cryptrand.
void open_math(lua_State *L);

// What cryptrand hashes, in this order after the text "crypt", each as its
// little-endian bytes.
struct CryptInputs {
    uint32_t engine_random_state;  // after one more step of its generator
    uint64_t time_stamp_counter;
    int64_t performance_counter;
    float game_time;               // the timer manager's game clock
    uint32_t call_count;           // counts every cryptrand value, from 1
};
// The first four bytes of the MD5 digest, little-endian.
uint32_t crypt_hash(const CryptInputs &inputs);

// Where cryptrand reads the game clock. The clocks sit above scripts, so the
// layer that owns them hands the reader in; the game time is 0 until then.
using GameClockReader = double (*)();
void set_game_clock_reader(GameClockReader reader);

// A value of the hash-based source: the inputs above gathered now. Not
// cryptographic: a hard-to-repeat seed for games, never for secrets.
uint32_t cryptrand();

} // namespace vko::script
