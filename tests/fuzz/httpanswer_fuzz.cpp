// The answers of HTTP servers as the scripts' client reads them, and the
// form fields scripts read out of their bodies. The first byte says where
// the rest is split into two reads. Nothing crashes, a read stays within
// the cap, the split never changes the reading, and what is read as form
// fields builds a text that reads back as the same fields.

#include "network/httpmessage.h"

#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using vko::http::AnswerReader;

AnswerReader read(const char *data, size_t size, size_t split)
{
    AnswerReader reader;
    reader.add(data, split);
    reader.add(data + split, size - split);
    reader.close();
    return reader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    const AnswerReader whole = read(bytes, length, 0);
    const AnswerReader split = read(bytes, length, data[0] % (length + 1));
    if (whole.state() == AnswerReader::State::READING || whole.state() != split.state() ||
        whole.answer().body != split.answer().body || whole.answer().headers != split.answer().headers ||
        whole.answer().body.size() > vko::http::MAX_ANSWER)
        std::abort();
    if (whole.state() != AnswerReader::State::DONE)
        return 0;
    try {
        const vko::http::Fields fields = vko::http::parse_form(whole.answer().body);
        if (vko::http::parse_form(vko::http::build_form(fields)) != fields)
            std::abort();
    } catch (const vko::ArgumentError &) { // a broken escape: the script's error
    }
    return 0;
}
