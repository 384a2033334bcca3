#pragma once
// The registry calls the service makes: open, create (volatile) and close a key under
// HKEY_LOCAL_MACHINE.
//
// Here the keys that last one boot are folders under a volatile hive (NOLT_REGISTRY_DIR,
// default /run/nolt-registry; /run is emptied at every boot, as Windows forgets volatile
// keys). A key's path is its subkey with '\' as the separator. A key created with a
// security descriptor that admits only LocalSystem is a folder of mode 0700; with the
// default security it inherits its parent's access (mode 0755). Only volatile keys are
// modelled: creating another kind gives ERROR_INVALID_PARAMETER.
#include "platform/platform.hpp"
#include "platform/security_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace nolt::platform {

using RegKey = std::uint64_t;

inline constexpr std::uint32_t kRegOptionVolatile = 1;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyReadWriteCreate = 0x2001F;  // KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY
inline constexpr std::uint32_t kRegCreatedNewKey = 1;
inline constexpr std::uint32_t kRegOpenedExistingKey = 2;

std::filesystem::path volatile_hive_dir();

// RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, options, sam, &key): ERROR_FILE_NOT_FOUND when
// the key does not exist.
std::uint32_t reg_open_key_ex(std::string_view subkey, std::uint32_t options, std::uint32_t sam, RegKey& key);
// RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, NULL, options, sam, sd or NULL, &key,
// &disposition); an existing key is opened.
std::uint32_t reg_create_key_ex(std::string_view subkey, std::uint32_t options, std::uint32_t sam,
                                const SecurityDescriptor* sd, RegKey& key, std::uint32_t& disposition);
std::uint32_t reg_close_key(RegKey key);

}  // namespace nolt::platform
