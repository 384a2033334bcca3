#include "platform/root_store.hpp"

#include "platform/pem_bundle.hpp"


namespace nolt::platform {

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
