#include "utility/shareddata.h"

#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/md5.h"
#include "veskox/utility/registry.h"

#include "platform/machineidentity.h"
#include "platform/timestampcounter.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace vko {

namespace {

const char ENGINE_ID[] = "engine_id";

// Fixed for every party that compares digests: never change them.
const char SAMPLE_SEED[4] = {'c', 'v', 's', 'd'};
constexpr uint32_t SAMPLE_MULTIPLIER = 1664525u;
constexpr uint32_t SAMPLE_INCREMENT = 1013904223u;
constexpr uint64_t SAMPLE_BLOCK = 512;
constexpr int SAMPLE_PICKS = 5;

// The disc-id file and the substitution of its bytes, shared with the tool
// that writes it: a byte at position p of the table stands for the byte at
// position (p + 48) % 96, so the same mapping writes and reads.
const char DISC_ID_FILE[] = "bundles/common.des";
constexpr size_t DISC_ID_LENGTH = 22;
const char DISC_ID_UNSET[] = "_TORVAN_TORVAN_TORVAN_";
const char DISC_ID_TABLE[] = "Kl-{L=ophyn\"rqAMsiB/V8\t* XD|<+zuI};&CfeaF>U'~dxS%vm9R6J4P^$2w3\\]Hjt:!kO1Q.c#`ZT5N(0b[7_,g@EY?WG)";
static_assert(sizeof DISC_ID_TABLE == 97);

std::string hex_number(uint64_t value)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i == 0 ? "" : "-") + hex_number(bytes[i]);
    return text;
}

std::string stored_text(const std::string &value, bool bind_to_machine)
{
    if (!bind_to_machine)
        return value;
    MD5 digest;
    digest.update(machine_identity());
    digest.update(value);
    return digest.hex_digest();
}

// Opens a file of the program-wide file system for reading; not valid when
// it is missing or cannot be opened.
Archive open_data_file(const std::string &path)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    try {
        if (files != nullptr && files->root() != nullptr && files->exists(path))
            return files->open(path, "r", "", 0);
    } catch (const std::exception &) {
        // unreadable is the same as missing
    }
    return Archive();
}

uint32_t little_endian_word(const uint8_t *bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

struct Sampler {
    MD5 digest;
    uint32_t state = 0;

    void sample(const std::string &path)
    {
        sample_block(path);
        state = state * SAMPLE_MULTIPLIER + SAMPLE_INCREMENT;
    }

    void sample_block(const std::string &path)
    {
        Archive archive = open_data_file(path);
        if (!Archive::valid(archive))
            return;
        try {
            const uint64_t size = archive.size();
            const uint64_t length = std::min(size, SAMPLE_BLOCK);
            if (length == 0)
                return;
            // Spreads over the file in proportion to state / 2^32.
            const uint64_t low = size & 0xffffffffu, high = size >> 32;
            uint64_t position = (low / 2) * (state / 2) / (uint64_t(1) << 30) + high * state;
            position = std::min(position, size - length); // the block always lies wholly inside the file
            uint8_t block[SAMPLE_BLOCK];
            archive.set_position(position, 0);
            archive.checked_read(block, static_cast<uint32_t>(length));
            digest.update(block, static_cast<uint32_t>(length));
            if (length > 8) // what was read steers the next pick: one changed file moves every later sample
                state += little_endian_word(block) + little_endian_word(block + 4);
        } catch (const std::exception &) {
            // a file that fails while read counts as one that did not open
        }
    }
};

bool skipped_directory(const std::string &path)
{
    if (std::count(path.begin(), path.end(), '/') != 2)
        return false;
    const std::string last = path.substr(path.rfind('/') + 1);
    return last == "movies" || last == "strings" || last == "sound" || last == "fonts";
}

// Every file under "local", depth first.
std::vector<std::string> local_files()
{
    std::vector<std::string> collected;
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr || files->root() == nullptr)
        return collected;
    std::vector<std::string> stack{"local"};
    while (!stack.empty()) {
        const std::string path = stack.back();
        stack.pop_back();
        if (!files->is_dir(path)) {
            if (files->exists(path))
                collected.push_back(path);
            continue;
        }
        if (skipped_directory(path))
            continue;
        for (bool directories : {false, true}) {
            std::vector<std::string> names;
            files->list(names, path, directories);
            for (const std::string &name : names)
                stack.push_back(path + "/" + name);
        }
    }
    return collected;
}

} // namespace

std::vector<std::string> machine_identity_candidates()
{
    std::vector<std::string> candidates;
    for (const platform::LinkAddress &address : platform::link_addresses()) {
        candidates.push_back(hex_bytes(address.bytes));
        INF << "[Utility] MAC address found: " << candidates.back() << std::endl;
    }
    if (std::optional<std::vector<uint8_t>> node = platform::time_uuid_node()) {
        candidates.push_back(hex_bytes(*node));
        INF << "[Utility] Global UUID: " << candidates.back() << std::endl;
    }
    // The root file system stands where the system drive's serial would.
    if (std::optional<uint64_t> id = platform::root_file_system_id()) {
        candidates.push_back(hex_number(*id));
        INF << "[Utility] C: serial number: " << candidates.back() << std::endl;
    }
    if (candidates.empty()) // nothing stable to go by: some identity beats none
        candidates.push_back(hex_number(platform::read_time_stamp_counter() & 0xffffffffu));
    return candidates;
}

std::string choose_machine_identity(const std::vector<std::string> &candidates)
{
    std::string identity = candidates.empty() ? std::string() : candidates.front();
    const std::string stored = registry_read_string(HKEY_CURRENT_USER, SHARED_DATA_KEY, ENGINE_ID, "");
    if (stored == identity)
        return identity;
    // One the machine still has is kept, so an adapter added later does not change the identity.
    if (!stored.empty() && std::find(candidates.begin(), candidates.end(), stored) != candidates.end())
        identity = stored;
    registry_write_string(HKEY_CURRENT_USER, SHARED_DATA_KEY, ENGINE_ID, identity);
    return identity;
}

const std::string &machine_identity()
{
    static std::string identity;
    if (identity.empty())
        identity = choose_machine_identity(machine_identity_candidates());
    return identity;
}

bool write_shared_data(const std::string &key, const std::string &value, bool bind_to_machine)
{
    VKO_ASSERT(!key.empty(), "");
    VKO_ASSERT(!value.empty(), "");
    return registry_write_string(HKEY_CURRENT_USER, SHARED_DATA_KEY, key, stored_text(value, bind_to_machine));
}

bool compare_shared_data(const std::string &key, const std::string &expected_value, bool bind_to_machine)
{
    VKO_ASSERT(!key.empty(), "");
    VKO_ASSERT(!expected_value.empty(), "");
    const std::string stored = registry_read_string(HKEY_CURRENT_USER, SHARED_DATA_KEY, key, "");
    return stored == stored_text(expected_value, bind_to_machine);
}

std::string sample_data(float start, const std::vector<std::string> &extra_files)
{
    Sampler sampler;
    sampler.digest.update(SAMPLE_SEED, sizeof SAMPLE_SEED);
    uint32_t bits = 0;
    std::memcpy(&bits, &start, sizeof bits);
    const uint8_t start_bytes[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
    sampler.digest.update(start_bytes, sizeof start_bytes);
    sampler.state = bits;
    sampler.sample("bundles/quick.bundle");
    sampler.sample("bundles/patch.bundle");
    for (const std::string &file : extra_files)
        sampler.sample(file);
    std::vector<std::string> paths = local_files();
    std::sort(paths.begin(), paths.end()); // the file system's listing order must not change the digest
    for (const std::string &path : paths)
        sampler.digest.update(path);
    for (int pick = 0; !paths.empty() && pick < SAMPLE_PICKS; ++pick)
        sampler.sample(paths[sampler.state % paths.size()]);
    return sampler.digest.hex_digest();
}

std::string disc_id()
{
    Archive archive = open_data_file(DISC_ID_FILE);
    if (!Archive::valid(archive))
        return "<id file missing>";
    char bytes[DISC_ID_LENGTH + 1] = {};
    try {
        const uint64_t length = std::min<uint64_t>(archive.size(), DISC_ID_LENGTH);
        if (length > 0)
            archive.checked_read(bytes, static_cast<uint32_t>(length));
    } catch (const std::exception &) {
        // what was read stays; the rest reads as zero bytes
    }
    if (std::memcmp(bytes, DISC_ID_UNSET, DISC_ID_LENGTH) == 0)
        return "<id not set>";
    constexpr size_t TABLE_SIZE = sizeof DISC_ID_TABLE - 1;
    std::string id;
    for (size_t i = 0; i < DISC_ID_LENGTH; ++i) {
        const char *at = static_cast<const char *>(std::memchr(DISC_ID_TABLE, bytes[i], TABLE_SIZE));
        if (at == nullptr)
            break;
        id += DISC_ID_TABLE[(static_cast<size_t>(at - DISC_ID_TABLE) + TABLE_SIZE / 2) % TABLE_SIZE];
    }
    return id;
}

} // namespace vko
