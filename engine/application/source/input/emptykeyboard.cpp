/*
 * Sets up the server's idle keyboard from one fixed table of key names and button indices. The
 * constructor enters each pair in the inherited name table and creates the buttons, and keys()
 * hands out the same table for reading. Lookup by name, triggers and script access then come from
 * InputController.
 */
#include "input/emptykeyboard.h"

namespace vko {

namespace {

// Scripts name keys by these texts byte for byte ("\\" is one backslash).
constexpr EmptyKeyboard::Key KEYS[] = {
    {"0", 11}, {"1", 2}, {"2", 3}, {"3", 4}, {"4", 5}, {"5", 6}, {"6", 7}, {"7", 8}, {"8", 9}, {"9", 10},
    {"a", 30}, {"b", 48}, {"c", 46}, {"d", 32}, {"e", 18}, {"f", 33}, {"g", 34}, {"h", 35}, {"i", 23}, {"j", 36},
    {"k", 37}, {"l", 38}, {"m", 50}, {"n", 49}, {"o", 24}, {"p", 25}, {"q", 16}, {"r", 19}, {"s", 31}, {"t", 20},
    {"u", 22}, {"v", 47}, {"w", 17}, {"x", 45}, {"y", 21}, {"z", 44}, {"f1", 59}, {"f2", 60}, {"f3", 61},
    {"f4", 62}, {"f5", 63}, {"f6", 64}, {"f7", 65}, {"f8", 66}, {"f9", 67}, {"f10", 68}, {"f11", 87}, {"f12", 88},
    {"f13", 100}, {"f14", 101}, {"f15", 102}, {"'", 40}, {"\\", 43}, {",", 51}, {"=", 13}, {"`", 41}, {"[", 26},
    {"-", 12}, {".", 52}, {"]", 27}, {";", 39}, {"/", 53}, {"space", 57}, {"backspace", 14}, {"caps lock", 58},
    {"delete", 211}, {"end", 207}, {"esc", 1}, {"home", 199}, {"insert", 210}, {"left ctrl", 29}, {"left alt", 56},
    {"left shift", 42}, {"left windows", 219}, {"page down", 209}, {"power", 222}, {"page up", 201},
    {"right ctrl", 157}, {"enter", 28}, {"right alt", 184}, {"right shift", 54}, {"right windows", 220},
    {"scroll lock", 70}, {"sleep", 223}, {"sys rq", 183}, {"tab", 15}, {"wake", 227}, {"down", 208}, {"left", 203},
    {"right", 205}, {"up", 200}, {"num 0", 82}, {"num 1", 79}, {"num 2", 80}, {"num 3", 81}, {"num 4", 75},
    {"num 5", 76}, {"num 6", 77}, {"num 7", 71}, {"num 8", 72}, {"num 9", 73}, {"num lock", 69}, {"num ,", 179},
    {"num enter", 156}, {"num =", 141}, {"num +", 78}, {"num .", 83}, {"num /", 181}, {"num -", 74}, {"num *", 55},
    {"applications", 221}, {"calculator", 161}, {"mail", 236}, {"media select", 237}, {"media stop", 164},
    {"mute", 160}, {"my computer", 235}, {"next track", 153}, {"pause", 197}, {"play pause", 162},
    {"prev track", 144}, {"volume down", 174}, {"volume up", 176}, {"web back", 234}, {"web favorites", 230},
    {"web forward", 233}, {"web home", 178}, {"web refresh", 231}, {"web search", 229}, {"web stop", 232},
    {"num abnt c1", 115}, {"num abnt c2", 126}, {"@", 145}, {"ax", 150}, {":", 146}, {"convert", 121},
    {"kana", 112}, {"kanji", 148}, {"no convert", 123}, {"oem 102", 86}, {"stop", 149}, {"_", 147},
    {"unlabeled", 151}, {"yen", 125},
};

} // namespace

// A view of the constant table, not a copy; it stays valid for the whole run of the program.
std::span<const EmptyKeyboard::Key> EmptyKeyboard::keys() { return KEYS; }

// A name entered twice would resolve to its later index, so names and indices in the table must
// stay unique. Indices must also stay below BUTTON_COUNT, because the name table accepts larger
// ones and reading such a button by name is a script error.
EmptyKeyboard::EmptyKeyboard()
{
    for (const Key &key : KEYS)
        button_names().set(key.button, idstring(key.name));
    add_buttons(BUTTON_COUNT);
}

// Adds no methods of its own; scripts use those of InputController, which the header's script
// class declaration names as the base.
void ScriptBinding<EmptyKeyboard>::methods(ScriptMethods<EmptyKeyboard> &) {}

} // namespace vko
