#pragma once
// The check of the tunnel adapter a TunnelPermit names: it must exist, be a virtual tunnel
// adapter of the Wintun kind, and carry the name the session's Connect gave.
#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nolt::service {

struct AdapterEntry {
    std::string description;
    std::string friendly_name;
    std::uint64_t luid = 0;
    std::uint32_t if_type = 0;
};

Status validate_tunnel_adapter(std::uint64_t luid, const std::string& adapter_name);
Result<std::vector<AdapterEntry>> get_adapters_addresses();
Status check_tunnel_adapter(std::uint64_t luid, const std::string& adapter_name, const std::vector<AdapterEntry>& list);

}  // namespace nolt::service
