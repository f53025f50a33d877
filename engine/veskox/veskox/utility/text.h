#pragma once

// Small text routines: number formatting, trimming and fitting, UTF-8 and
// the conversion to and from 16-bit wide text, splitting and joining.

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

// Wide text is 16-bit units (UTF-16), as the engine's file formats and peers
// expect; std::wstring is 32-bit on Linux, so it is not used.
using WideString = std::u16string;

const char *bool_to_text(bool value);
std::string int_to_string(int32_t value);
// atoi's reading (leading blanks, a sign, decimal digits; 0 without any), but
// a value beyond the 32-bit range saturates instead of being undefined.
int32_t text_to_int(const char *text);
// Lower-case digits, no prefix, no leading zeros.
std::string to_hex_string(uint32_t value);
// printf's "%g" with at least three exponent digits ("1e+007"): the number
// texts that game data and scripts were written against.
std::string general_number_text(double value, int precision = 6);
// Two lower-case digits per byte into dest; no terminator.
void bytes_to_hex(const uint8_t *source, char *dest, int count);

// Writes 1 to 4 bytes and answers the position behind them. Surrogate code
// points are encoded like any other; 0x110000 and above raise.
char *utf8_encode(int32_t code_point, char *dest);
// Decodes one character of a NUL-terminated text; raises on a bad sequence.
// Every lead byte up to 0xF7 is read, overlong forms and surrogates too.
const char *utf8_decode_next(const char *text, int32_t &code_point);

// Characters as whole code points, for code that counts and cuts text by
// character: both stop at the first zero, decoding raises as
// utf8_decode_next does, and every decoded text encodes back to its bytes
// (overlong forms come back in their short form).
std::u32string utf8_to_code_points(const std::string &text);
std::string code_points_to_utf8(const std::u32string &text);

// Both stop at the first zero. Characters above U+FFFF travel as surrogate
// pairs; an unpaired surrogate on either side raises.
std::string wstring_to_utf8(const char16_t *text);
std::string wstring_to_utf8(const WideString &text);
WideString utf8_to_wstring(const std::string &text);

// At most min(budget, 127) bytes, never ending in a partial character.
std::string utf8_truncate(const std::string &text, int budget);

// The text as XML character data or an attribute value: the five markup
// characters as entities, tabs and line ends as character references, and
// every byte that is not well-formed UTF-8 or a character XML cannot hold as
// U+FFFD, so that whatever a text holds, the document stays well-formed.
std::string xml_escaped(const std::string &text);

// Without blanks, tabs, carriage returns and line feeds at both ends.
std::string trim(const std::string &text);
// Right-aligns the text in width; with cut, a longer text ends in "...".
std::string fit_to_width(const std::string &text, int width, char fill, bool cut);
std::string pad_left(const std::string &text, int width, char fill);
// Up to and including the last '/' or '\'; the whole text without one.
std::string directory_of(const std::string &path);

// Appends the pieces between separators; empty pieces only with keep_empty
// (an empty text then gives one empty piece). The separator must not be empty.
void split_string(std::vector<std::string> &out, const std::string &text, const std::string &separator,
                  bool keep_empty);

// printf-style text for an attached debugger; nowhere otherwise. Texts past
// 1023 characters are cut.
void debug_output(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vko
