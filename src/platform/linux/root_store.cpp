#include "platform/root_store.hpp"

#include "platform/pem_bundle.hpp"

#include <cstdio>

namespace nolt::platform {

namespace detail {

std::FILE* open_for_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace detail

namespace {

CertStoreHandle open_distribution_bundle(std::u16string_view name, SystemError& last_error) {
    if (name != u"ROOT") {
        last_error = {kErrorFileNotFound};
        return nullptr;
    }
    return detail::open_pem_file("/etc/ssl/certs/ca-certificates.crt", true, last_error);
}

}  // namespace

const RootStoreOps& system_root_store() {
    static const RootStoreOps ops{open_distribution_bundle, detail::enumerate_pem_bundle,
                                  detail::close_pem_bundle};
    return ops;
}

}  // namespace nolt::platform
