/*
 * Checks the MD5 class against published digests, against itself with the input cut differently,
 * and against the md5sum program. The last test needs md5sum to be runnable and writes its files
 * to a temporary directory named after the process id, so parallel runs don't collide.
 */
#include "veskox/utility/md5.h"

#include "platform/process.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

TEST(MD5, RFC1321TestSuite)
{
    const struct {
        const char *text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        vko::MD5 md5(c.text);
        EXPECT_EQ(md5.hex_digest(), c.digest) << '"' << c.text << '"';
    }
}

TEST(MD5, PiecesOfAnySizeGiveTheSameDigest)
{
    // 300 bytes make four full blocks and a tail of 44. The letters repeat every 26 bytes, out of
    // step with the 64-byte blocks, so the blocks differ from one another.
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += char('a' + i * 7 % 26);
    const std::string whole = vko::MD5(text).hex_digest();
    // The sizes sit around the block and padding limits. With 129, the second piece tops up a
    // buffer holding 1 byte, hashes one more block directly and leaves 2 bytes.
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 129u}) {
        vko::MD5 md5;
        md5.update(nullptr, 0);  // an empty piece names no bytes
        for (size_t at = 0; at < text.size(); at += piece)
            md5.update(text.data() + at, uint32_t(std::min(piece, text.size() - at)));
        EXPECT_EQ(md5.hex_digest(), whole) << "pieces of " << piece;
    }
}

TEST(MD5, SecondFinishKeepsTheDigest)
{
    vko::MD5 md5("abc");
    const std::string raw = md5.raw_digest();
    // Stops the test on a wrong size, since raw[15] is read below.
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(md5.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
    md5.finish();
    EXPECT_EQ(md5.raw_digest(), raw);
    EXPECT_EQ(uint8_t(raw[0]), 0x90);
    EXPECT_EQ(uint8_t(raw[15]), 0x72);
    // The text must not be empty: an empty one never enters the loop that leads to the check.
    EXPECT_THROW(md5.update("more"), vko::ErrorWithCStack);
}

// md5sum of files of random bytes, around the padding boundaries and large.
TEST(MD5, AgreesWithMd5sum)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vko_md5_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // A fixed seed gives the same bytes on every run.
    std::mt19937 random(1321);
    for (size_t size : {0u, 55u, 56u, 63u, 64u, 65u, 1000000u}) {
        std::string bytes(size, '\0');
        for (char &b : bytes)
            b = char(random());
        const std::filesystem::path file = dir / ("bytes_" + std::to_string(size));
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before md5sum reads it.
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

        const vko::platform::ProcessResult r = vko::platform::run_capture({"md5sum", file.string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        vko::MD5 md5;
        md5.update(bytes.data(), uint32_t(bytes.size()));
        // md5sum prints the digest first and the file name after it, so only the first 32
        // characters are compared.
        EXPECT_EQ(md5.hex_digest(), r.out.substr(0, 32)) << size << " bytes";
    }
    std::filesystem::remove_all(dir);
}

} // namespace
