#include "common/boringssl.hpp"

#include "platform/pem_bundle.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/pem.h>

#include "platform/file.hpp"

#include <cstring>
#include <memory>

namespace nolt::platform {

namespace detail {
namespace {

// One open bundle: its decoded entries, read whole at open time so that the enumeration
// sees one consistent list.
struct BundleStore {
    std::vector<std::vector<std::uint8_t>> der;
    std::vector<CertContext> contexts;
};

}  // namespace

SystemError read_error_code(std::error_code code) {
    if (file::is_not_found(code)) return {kErrorFileNotFound};
    // The file layer gives Windows errors in the system category, errno values in the
    // generic one.
    if (code.category() == std::system_category() && code.value() > 0)
        return {static_cast<std::uint32_t>(code.value())};
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return {kErrorAccessDenied};
    return {kErrorInvalidData};
}

CertStoreHandle open_pem_text(std::string_view text) {
    auto store = std::make_unique<BundleStore>();
    {
        bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), text.size()));
        if (!bio) return nullptr;
        for (;;) {
            char* pem_name = nullptr;
            char* header = nullptr;
            std::uint8_t* data = nullptr;
            long len = 0;
            if (PEM_read_bio(bio.get(), &pem_name, &header, &data, &len) == 0) {
                // A block whose body does not decode is passed over; only the end of the
                // data ends the listing, so one damaged block cannot hide the anchors after it.
                const std::uint32_t err = ERR_peek_last_error();
                const bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
                ERR_clear_error();
                if (at_end || BIO_eof(bio.get())) break;
                continue;
            }
            // Bundles may carry other blocks (keys, trusted-certificate forms); the system
            // store holds certificates only.
            if (pem_name != nullptr && std::strcmp(pem_name, "CERTIFICATE") == 0) {
                store->der.emplace_back(data, data + len);
            }
            OPENSSL_free(pem_name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
    }
    ERR_clear_error();
    store->contexts.reserve(store->der.size());
    for (const auto& d : store->der) {
        store->contexts.push_back({d.data(), static_cast<std::uint32_t>(d.size())});
    }
    return store.release();
}

CertStoreHandle open_pem_file(const std::filesystem::path& path, bool missing_is_empty, SystemError& last_error) {
    auto text = read_certificate_file(path);
    if (!text) {
        last_error = read_error_code(text.error());
        if (missing_is_empty && last_error == SystemError{kErrorFileNotFound}) return new BundleStore;
        return nullptr;
    }
    CertStoreHandle handle = open_pem_text(*text);
    if (handle == nullptr) last_error = {kErrorInvalidData};
    return handle;
}

const CertContext* enumerate_pem_bundle(CertStoreHandle handle, const CertContext* previous) {
    auto* store = static_cast<BundleStore*>(handle);
    if (store == nullptr) return nullptr;
    std::size_t next = 0;
    if (previous != nullptr) next = static_cast<std::size_t>(previous - store->contexts.data()) + 1;
    return next < store->contexts.size() ? &store->contexts[next] : nullptr;
}

std::optional<SystemError> close_pem_bundle(CertStoreHandle handle) {
    if (handle == nullptr) return SystemError{kErrorInvalidHandle};
    delete static_cast<BundleStore*>(handle);
    return std::nullopt;
}

}  // namespace detail

Result<std::string, std::error_code> read_certificate_file(const std::filesystem::path& file) {
    return file::read_all(file, kCertificateFileMaxBytes);
}

std::string certificate_file_error_text(std::error_code code) {
    return file::read_error_text(code, kCertificateFileMaxBytes, "a certificate file");
}

std::optional<std::filesystem::path> added_roots_file() {
    auto file = environment_path(kAddedRootsVariable);
    if (!file || file->empty()) return std::nullopt;
    return file;
}

RootStoreOps pem_text_store(std::string text) {
    RootStoreOps ops;
    ops.open = [text = std::make_shared<const std::string>(std::move(text))](std::u16string_view,
                                                                             SystemError& last_error) {
        CertStoreHandle handle = detail::open_pem_text(*text);
        if (handle == nullptr) last_error = {kErrorInvalidData};
        return handle;
    };
    ops.enumerate = detail::enumerate_pem_bundle;
    ops.close = detail::close_pem_bundle;
    return ops;
}

RootStoreOps pem_bundle_store(std::filesystem::path file) {
    RootStoreOps ops;
    ops.open = [file = std::move(file)](std::u16string_view, SystemError& last_error) {
        return detail::open_pem_file(file, false, last_error);
    };
    ops.enumerate = detail::enumerate_pem_bundle;
    ops.close = detail::close_pem_bundle;
    return ops;
}

namespace {

// The in-memory store hands out contexts pointing into a snapshot taken at open time.
struct MemoryHandle {
    std::shared_ptr<MemoryRootStore> owner;
    std::vector<CertContext> contexts;
};

}  // namespace

RootStoreOps memory_root_store(std::shared_ptr<MemoryRootStore> store) {
    RootStoreOps ops;
    ops.open = [store](std::u16string_view name, SystemError& last_error) -> CertStoreHandle {
        store->opens += 1;
        store->opened_names.emplace_back(name);
        if (store->open_error) {
            last_error = *store->open_error;
            return nullptr;
        }
        auto handle = std::make_unique<MemoryHandle>();
        handle->owner = store;
        std::size_t n = store->certs.size();
        if (store->stop_after && *store->stop_after < n) n = *store->stop_after;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = store->certs[i];
            if (c) {
                handle->contexts.push_back(
                    {c->empty() ? nullptr : c->data(), static_cast<std::uint32_t>(c->size())});
            } else {
                // A null pointer with a length that would be readable if trusted.
                handle->contexts.push_back({nullptr, 64});
            }
        }
        return handle.release();
    };
    ops.enumerate = [](CertStoreHandle h, const CertContext* previous) -> const CertContext* {
        auto* handle = static_cast<MemoryHandle*>(h);
        std::size_t next = 0;
        if (previous != nullptr) next = static_cast<std::size_t>(previous - handle->contexts.data()) + 1;
        return next < handle->contexts.size() ? &handle->contexts[next] : nullptr;
    };
    ops.close = [](CertStoreHandle h) -> std::optional<SystemError> {
        std::unique_ptr<MemoryHandle> handle(static_cast<MemoryHandle*>(h));
        handle->owner->closes += 1;
        return handle->owner->close_error;
    };
    return ops;
}

}  // namespace nolt::platform
