/*
 * Reads and writes string values by choosing the store file for a root and passing the work to the
 * platform layer. The rules added here are that only the user's root is written, that overlong
 * values count as missing, and that a text ends at its first zero byte.
 */
#include "veskox/utility/registry.h"

#include "platform/registrystore.h"

#include <optional>

namespace vko {

namespace {

// The reader's buffer; a value is stored with its terminating zero.
constexpr size_t READ_BUFFER_SIZE = 2048;

std::string store_file(RegistryRoot root)
{
    return root == RegistryRoot::LOCAL_MACHINE ? platform::machine_registry_file() : platform::user_registry_file();
}

} // namespace

bool registry_write_string(RegistryRoot root, const std::string &key_path, const std::string &value_name,
                           const std::string &value)
{
    if (root != RegistryRoot::CURRENT_USER)
        return false;
    return platform::registry_file_write(store_file(root), key_path, value_name, value);
}

std::string registry_read_string(RegistryRoot root, const std::string &key_path, const std::string &value_name,
                                 const std::string &default_text, bool *found)
{
    std::optional<std::string> value = platform::registry_file_read(store_file(root), key_path, value_name);
    // The whole stored length counts, even what follows a zero byte: 2047 bytes fit, 2048 do not.
    bool fits = value && value->size() + 1 <= READ_BUFFER_SIZE;
    if (found)
        *found = fits;
    if (!fits)
        return default_text;
    // Without a zero byte find gives npos, and substr then returns the whole value.
    return value->substr(0, value->find('\0'));
}

} // namespace vko
