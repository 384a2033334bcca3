/*
 * Decides at a service start whether the filters still in place belong to an earlier boot, and
 * wipes them if so. The evidence is a volatile registry key, which Windows drops at shutdown: a
 * key found means the same boot, a key absent means a new one. The wipe comes first and the key is
 * created only after it succeeds, so a failed wipe is tried again at the next start. Registry
 * calls go through a BootOps table and the wipe is a parameter, so the decision can run without
 * either.
 */
#include "service/boot.hpp"

#include "common/log.hpp"
#include "platform/security_descriptor.hpp"
#include "service/wfp.hpp"

namespace nolt::service {

NOLT_LOG_TARGET("nolt_service::boot");

BootOps production_boot_ops() {
    BootOps ops;
    // Not found is a normal answer, kept apart from the other errors: an access failure taken for
    // absence could wipe the filters of a live session.
    ops.open_boot_marker = []() -> Result<std::optional<platform::RegKey>> {
        platform::RegKey key = 0;
        const auto code = platform::reg_open_key_ex(kBootMarkerKey, 0, platform::kKeyRead, key);
        if (code == 0) return std::optional<platform::RegKey>(key);
        if (code == platform::kErrorFileNotFound) return std::optional<platform::RegKey>();
        return fail(make_error("RegOpenKeyExW failed: {}", platform::SystemError{code}.text()));
    };
    ops.create_boot_marker_key = [](bool default_acl) -> Result<platform::RegKey> {
        // Declared outside the branch so that the descriptor outlives it: the create call takes
        // its address, or null for the default ACL.
        std::optional<platform::SecurityDescriptor> sd;
        if (!default_acl) {
            auto converted = platform::convert_string_security_descriptor(kBootMarkerSddl, 1);
            if (!converted)
                return fail(make_error("ConvertStringSecurityDescriptorToSecurityDescriptorW failed: {}",
                                       converted.error().text()));
            sd = *converted;
        }
        platform::RegKey key = 0;
        std::uint32_t disposition = 0;
        const auto code = platform::reg_create_key_ex(kBootMarkerKey, platform::kRegOptionVolatile,
                                                      platform::kKeyReadWriteCreate, sd ? &*sd : nullptr, key,
                                                      disposition);
        // Creating a key that already exists succeeds too and opens it, so disposition is not
        // looked at.
        if (code != 0) return fail(make_error("RegCreateKeyExW failed: {}", platform::SystemError{code}.text()));
        return key;
    };
    ops.close_key = platform::reg_close_key;
    return ops;
}

Result<bool> is_new_boot(const BootOps& ops) {
    NOLT_TRY(std::optional<platform::RegKey> key, ops.open_boot_marker());
    if (key) {
        ops.close_key(*key);
        NOLT_INFO("boot marker exists: same boot ({})", kBootMarkerKey);
        return false;
    }
    NOLT_INFO("no boot marker: new boot ({})", kBootMarkerKey);
    return true;
}

// Only the key's existence counts, so no value is written and the handle is closed at once. If
// both attempts fail, the caller gets the second error; the first is only logged.
Status create_boot_marker(const BootOps& ops) {
    auto key = ops.create_boot_marker_key(false);
    if (!key) {
        NOLT_ERROR("boot marker create with SYSTEM-only ACL failed, retrying once with the default ACL: {}",
                   key.error().one_line());
        key = ops.create_boot_marker_key(true);
        if (!key) return fail(std::move(key).error());
    }
    ops.close_key(*key);
    NOLT_INFO("boot marker created ({})", kBootMarkerKey);
    return {};
}

// Returns nothing: failures are logged and the service start goes on.
void check_new_boot(const BootOps& ops, const std::function<Result<std::uint64_t>()>& wipe) {
    auto fresh = is_new_boot(ops);
    if (!fresh) {
        NOLT_ERROR("boot marker check failed, keeping any existing filters: {}", fresh.error().one_line());
        return;
    }
    if (!*fresh) {
        NOLT_INFO("same boot: keeping the Nolt WFP filters");
        return;
    }
    NOLT_INFO("new boot detected: wiping the previous boot's Nolt WFP filters");
    auto wiped = wipe();
    if (!wiped) {
        NOLT_ERROR("boot wipe failed, previous boot's filters remain; the marker is NOT set, so the next start retries: {}",
                   wiped.error().one_line());
        return;
    }
    NOLT_INFO("boot wipe: deleted {} Nolt WFP filter(s)", *wiped);
    if (*wiped > 0)
        // A missing marker is all this start knows: after a failed wipe or marker creation
        // earlier in this same boot, these were a connected client's live filters.
        NOLT_WARN("boot wipe deleted {} filter(s) without proof of a reboot: if an earlier start in this boot could not "
                  "wipe or set the marker, a connected client's leak protection is now off until its next Connect",
                  *wiped);
    if (auto st = create_boot_marker(ops); !st)
        NOLT_ERROR("boot marker create failed (the next start wipes again): {}", st.error().one_line());
}

void boot_check() { check_new_boot(production_boot_ops(), wipe_all); }

}  // namespace nolt::service
