#include "platform/root_store.hpp"

#include <memory>
#include <string>

#include <windows.h>
#include <wincrypt.h>

namespace nolt::platform {

namespace {

// One open system store and the context it handed out last.
struct OpenStore {
    HCERTSTORE system = nullptr;
    PCCERT_CONTEXT current = nullptr;
    CertContext view;  // what the caller reads of `current`
};

CertStoreHandle open_store(std::u16string_view name, SystemError& last_error) {
    auto store = std::make_unique<OpenStore>();
    const std::wstring wide(name.begin(), name.end());
    store->system = ::CertOpenSystemStoreW(0, wide.c_str());
    if (store->system == nullptr) {
        last_error = {static_cast<std::uint32_t>(::GetLastError())};
        return nullptr;
    }
    return store.release();
}

const CertContext* enumerate_store(CertStoreHandle handle, const CertContext* previous) {
    auto* store = static_cast<OpenStore*>(handle);
    if (store == nullptr) return nullptr;
    // The enumeration frees the context it is given; only the one handed out last is ours.
    if (previous == nullptr && store->current != nullptr) ::CertFreeCertificateContext(store->current);
    store->current = ::CertEnumCertificatesInStore(store->system, previous != nullptr ? store->current : nullptr);
    if (store->current == nullptr) return nullptr;
    store->view = {store->current->pbCertEncoded, store->current->cbCertEncoded};
    return &store->view;
}

std::optional<SystemError> close_store(CertStoreHandle handle) {
    std::unique_ptr<OpenStore> store(static_cast<OpenStore*>(handle));
    if (store == nullptr) return SystemError{kErrorInvalidHandle};
    if (store->current != nullptr) ::CertFreeCertificateContext(store->current);
    if (!::CertCloseStore(store->system, 0)) return SystemError{static_cast<std::uint32_t>(::GetLastError())};
    return std::nullopt;
}

}  // namespace

const RootStoreOps& system_root_store() {
    static const RootStoreOps ops{open_store, enumerate_store, close_store};
    return ops;
}

}  // namespace nolt::platform
