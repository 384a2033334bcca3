#include "client/transport/identity_verification.hpp"

#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "common/utf8.hpp"

#include "client/transport/file_worker.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/identity_pin.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nolt::client {

namespace {

constexpr std::string_view kPinPrefix = "ik:1:";

NOLT_LOG_TARGET(kIdentityVerificationTarget);

// Code points of valid UTF-8 text, each as its bytes.
std::vector<std::string_view> code_points(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = utf8::decode(s, i).length;
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// What decisions on one file see before the disk does: the newest record not yet
// written, and the one being written. Only the worker thread sets `unwritten`; the
// writer thread takes it. A decision starts from these when present, so a slow flush
// never holds a handshake and no refresh is lost to a stale read; once everything is
// written the file is read again, so a user's edit counts from the next decision on.
struct PendingWrites {
    std::mutex mu;
    std::optional<KnownHosts> unwritten;
    std::optional<KnownHosts> in_flight;
    bool queued = false;
    // Moves on whenever what a decision would start from may have changed (the records
    // above, or the file once written): a record read ahead is current while it stands.
    std::uint64_t generation = 0;
    std::mutex write_mu;  // one save of the file at a time (held on worker threads only)
};

PendingWrites& pending_for(const std::filesystem::path& path) {
    // Never destroyed: a write queued on a file thread may still run while the process's
    // statics go, and it holds a reference into this.
    static auto& registry_mu = *new std::mutex;
    static auto& registry = *new std::map<std::string, std::unique_ptr<PendingWrites>>;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    auto key = (ec ? path : abs.lexically_normal()).string();
    std::lock_guard lock(registry_mu);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<PendingWrites>();
    return *slot;
}

void write_pending(PendingWrites& pw, const ServerIdentityConfig& settings) {
    std::lock_guard writing(pw.write_mu);
    {
        std::lock_guard lock(pw.mu);
        pw.queued = false;
        if (!pw.unwritten) return;
        pw.in_flight = std::move(pw.unwritten);
        pw.unwritten.reset();
    }
    // Nothing new was trusted in what waits here: a failure is a WARN.
    (void)persist_known_hosts(*pw.in_flight, settings, IdentityVerdict{}, false);
    std::lock_guard lock(pw.mu);
    pw.in_flight.reset();
    ++pw.generation;
}

// What a decision on the settings' file starts from: the newest record not yet written,
// the one being written, or else the file; with the generation it was taken at.
Result<KnownHosts> starting_record(PendingWrites& pw, const ServerIdentityConfig& settings, std::uint64_t& generation) {
    {
        std::lock_guard lock(pw.mu);
        generation = pw.generation;
        if (pw.unwritten) return *pw.unwritten;
        if (pw.in_flight) return *pw.in_flight;
    }
    return KnownHosts::load(settings);
}

// A decided record that trusts nothing new: written in the background, and the
// handshake goes on. Called with `pw.mu` held.
void queue_refresh_locked(PendingWrites& pw, const ServerIdentityConfig& settings, KnownHosts hosts) {
    pw.unwritten = std::move(hosts);
    ++pw.generation;
    if (!pw.queued) {
        pw.queued = true;
        boost::asio::post(file_writer(), [&pw, settings] { write_pending(pw, settings); });
    }
}

// A decided record that trusts a new identity: saved and synced on the file worker
// before the handshake goes on; it holds everything still waiting, and is written after
// a write in flight.
Status save_new_trust(PendingWrites& pw, const ServerIdentityConfig& settings, const KnownHosts& hosts,
                      const IdentityCheck& check) {
    std::lock_guard writing(pw.write_mu);
    auto saved = persist_known_hosts(hosts, settings, check.verdict, check.accepted);
    std::lock_guard lock(pw.mu);
    ++pw.generation;
    return saved;
}

bool trusts_new(const IdentityCheck& check) {
    return check.verdict.kind == IdentityVerdict::Kind::NewIdentity && check.accepted;
}

}  // namespace

struct KnownHostsReadAhead {
    std::atomic<bool> ready{false};
    // Set before `ready`, then only read by the decision's thread.
    PendingWrites* pending = nullptr;
    std::optional<KnownHosts> hosts;  // none: the read failed (the worker's decision reports it)
    std::uint64_t generation = 0;
};

namespace {

}  // namespace

std::string pin_for_identity_key(const core::X3DHPublicBundle& bundle) {
    // The bundle's key is always 32 bytes, so the pin always forms.
    return core::identity_pin_for_key(bundle.identity_key).value();
}

std::string canonical_pin_of_stored(std::string_view pin) {
    auto parsed = core::parse_identity_pin(pin);
    if (parsed && parsed->full) return core::format_identity_pin(*parsed);
    return std::string(pin);
}

std::string shorten_pin_for_display(std::string_view pin) {
    if (pin.substr(0, kPinPrefix.size()) == kPinPrefix) {
        std::string_view rest = pin.substr(kPinPrefix.size());
        if (rest.size() < 20) return std::string(pin);
        if (utf8::is_valid(rest)) {
            // Shortened by characters, so a hand-edited pin is never cut inside one.
            auto cps = code_points(rest);
            if (cps.size() <= 16) return std::string(pin);
            std::string head, tail;
            for (std::size_t i = 0; i < 8; ++i) head += cps[i];
            for (std::size_t i = cps.size() - 8; i < cps.size(); ++i) tail += cps[i];
            return fmt::format("ik:1:{}…{}", head, tail);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < pin.size(); i += 2) {
        std::string_view group = pin.substr(i, 2);
        if (!out.empty() || i > 0) out += ':';
        out += utf8::is_valid(group) ? std::string(group) : std::string("??");
    }
    return out;
}

IdentityCheck verify_server_identity(std::string_view key, const core::X3DHPublicBundle& bundle,
                                     KnownHosts& known_hosts, const std::optional<std::string>& fingerprint,
                                     bool trust_on_first_use, bool reject_new_identity) {
    using Kind = IdentityVerdict::Kind;
    const std::string got = pin_for_identity_key(bundle);

    if (fingerprint) {
        auto ok = core::verify_identity_pin(*fingerprint, bundle.identity_key);
        if (!ok) {
            NOLT_LOG(spdlog::level::err, "Configured server fingerprint is not a valid pin: {}", ok.error().display());
            return {{Kind::Mismatch, *fingerprint, got, true}, false};
        }
        if (*ok) {
            NOLT_LOG(spdlog::level::info, "Server identity verified against configured fingerprint: {}",
                  shorten_pin_for_display(got));
            return {{Kind::Verified, {}, {}, false}, true};
        }
        NOLT_LOG(spdlog::level::err, "Server identity mismatch!");
        NOLT_LOG(spdlog::level::err, "  Expected: {}", shorten_pin_for_display(*fingerprint));
        NOLT_LOG(spdlog::level::err, "  Got:      {}", shorten_pin_for_display(got));
        NOLT_LOG(spdlog::level::err, "  This could indicate a compromised server or MITM attack!");
        return {{Kind::Mismatch, canonical_pin_of_stored(*fingerprint), got, true}, false};
    }

    const std::string k(key);
    if (const ServerIdentity* entry = known_hosts.lookup(k)) {
        const std::string stored = entry->fingerprint;
        auto parsed = core::parse_identity_pin(stored);
        const bool legacy = parsed && !parsed->full;
        bool matches = false;
        auto ok = core::verify_identity_pin(stored, bundle.identity_key);
        if (!ok)
            NOLT_LOG(spdlog::level::err, "Stored fingerprint for {} could not be parsed: {}", k,
                     untrusted(ok.error().display(), kUntrustedLineBytes));
        else
            matches = *ok;
        if (matches) {
            if (legacy) {
                NOLT_LOG(spdlog::level::info, "Migrating legacy fingerprint for {} to canonical ik:1: form", k);
                known_hosts.trust_new(k, got);
            } else {
                known_hosts.touch(k);
            }
            NOLT_LOG(spdlog::level::info, "Server identity verified: {}", shorten_pin_for_display(got));
            return {{Kind::Verified, {}, {}, false}, true};
        }
        NOLT_LOG(spdlog::level::err, "Server identity mismatch for {}!", k);
        // The known-hosts file's text, which others may have written.
        NOLT_LOG(spdlog::level::err, "  Known fingerprint: {}",
                 untrusted(shorten_pin_for_display(stored), kUntrustedLineBytes));
        NOLT_LOG(spdlog::level::err, "  Got fingerprint:   {}", shorten_pin_for_display(got));
        NOLT_LOG(spdlog::level::err, "  This could indicate:");
        NOLT_LOG(spdlog::level::err, "    - Compromised server");
        NOLT_LOG(spdlog::level::err, "    - MITM attack");
        NOLT_LOG(spdlog::level::err, "    - Server identity key rotation (legitimate but rare)");
        NOLT_LOG(spdlog::level::err, "");
        NOLT_LOG(spdlog::level::err, "  To accept the new identity, remove the entry from known_hosts.json");
        return {{Kind::Mismatch, canonical_pin_of_stored(stored), got, false}, false};
    }

    if (!trust_on_first_use) {
        NOLT_LOG(spdlog::level::err, "Unknown server identity for {}", k);
        NOLT_LOG(spdlog::level::err, "  Fingerprint: {}", got);
        NOLT_LOG(spdlog::level::err, "  trust_on_first_use is disabled and no fingerprint is configured.");
        NOLT_LOG(spdlog::level::err, "  Add the fingerprint to your config or enable trust_on_first_use.");
        return {{Kind::NewIdentity, {}, {}, false}, false};
    }
    if (reject_new_identity) {
        NOLT_LOG(spdlog::level::warn, "New server identity detected for {} (reject_new_identity enabled, rejecting)", k);
        return {{Kind::NewIdentity, {}, {}, false}, false};
    }
    NOLT_LOG(spdlog::level::warn, "New server identity detected for {}", k);
    NOLT_LOG(spdlog::level::warn, "  Fingerprint: {}", shorten_pin_for_display(got));
    NOLT_LOG(spdlog::level::warn, "  Raw:         {}", got);
    NOLT_LOG(spdlog::level::warn, "  This server will be trusted for future connections.");
    NOLT_LOG(spdlog::level::warn, "  If this is unexpected, verify the fingerprint with your server administrator.");
    known_hosts.trust_new(k, got);
    return {{Kind::NewIdentity, {}, {}, false}, true};
}

boost::asio::awaitable<Result<IdentityCheck>> decide_server_identity(std::string key, core::X3DHPublicBundle bundle,
                                                                     ServerIdentityConfig settings) {
    namespace asio = boost::asio;
    // The result travels in an optional: the awaitable's handler wants a default state.
    using Outcome = std::optional<Result<IdentityCheck>>;
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    Outcome out = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        [&](auto handler) {
            // Keeps the caller's context running until the answer is back.
            auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
            asio::post(file_worker(), [handler = std::move(handler), work, key = std::move(key),
                                       bundle = std::move(bundle), settings = std::move(settings)]() mutable {
                // The handler and the work guard go back with the answer: neither may
                // outlive the caller's context here while a save still runs.
                auto answer = [&](Outcome o) {
                    auto ex = asio::get_associated_executor(handler, work);
                    asio::post(ex, [h = std::move(handler), o = std::move(o), w = std::move(work)]() mutable {
                        (void)w;
                        std::move(h)(std::move(o));
                    });
                };
                PendingWrites& pw = pending_for(settings.known_hosts_file);
                std::uint64_t generation = 0;
                auto hosts = starting_record(pw, settings, generation);
                if (!hosts) return answer(Outcome(fail(std::move(hosts).error())));
                IdentityCheck check = verify_server_identity(key, bundle, *hosts, settings.fingerprint,
                                                             settings.trust_on_first_use, settings.reject_new_identity);
                if (trusts_new(check)) {
                    {
                        std::lock_guard lock(pw.mu);
                        pw.unwritten.reset();
                        ++pw.generation;
                    }
                    auto saved = save_new_trust(pw, settings, *hosts, check);
                    if (!saved) return answer(Outcome(fail(std::move(saved).error())));
                    return answer(Outcome(check));
                }
                {
                    std::lock_guard lock(pw.mu);
                    queue_refresh_locked(pw, settings, std::move(*hosts));
                }
                answer(Outcome(check));
            });
        },
        asio::use_awaitable);
    co_return std::move(*out);
}

std::shared_ptr<KnownHostsReadAhead> read_known_hosts_ahead(const ServerIdentityConfig& settings) {
    auto ahead = std::make_shared<KnownHostsReadAhead>();
    boost::asio::post(file_worker(), [ahead, settings] {
        PendingWrites& pw = pending_for(settings.known_hosts_file);
        auto hosts = starting_record(pw, settings, ahead->generation);
        if (hosts) ahead->hosts = std::move(*hosts);
        ahead->pending = &pw;
        ahead->ready.store(true, std::memory_order_release);
    });
    return ahead;
}

boost::asio::awaitable<Result<IdentityCheck>> decide_server_identity(std::string key, core::X3DHPublicBundle bundle,
                                                                     ServerIdentityConfig settings,
                                                                     std::shared_ptr<KnownHostsReadAhead> ahead) {
    // A server met for the first time (no pin configured, none stored) is left to the
    // worker's own decision, which starts again from the file and saves a new pin there:
    // decisions that overtook this record meanwhile have their pins in the file, and a
    // save from here could land after theirs and drop them.
    const bool usable = ahead && ahead->ready.load(std::memory_order_acquire) && ahead->hosts;
    const bool first_contact = usable && !settings.fingerprint && !ahead->hosts->lookup(key);
    if (usable && !first_contact) {
        PendingWrites& pw = *ahead->pending;
        // Held through the decision, which touches no file: nothing may change what it
        // starts from between the check and the record it leaves.
        std::lock_guard lock(pw.mu);
        if (pw.generation == ahead->generation) {
            auto check = verify_server_identity(key, bundle, *ahead->hosts, settings.fingerprint,
                                                settings.trust_on_first_use, settings.reject_new_identity);
            queue_refresh_locked(pw, settings, std::move(*ahead->hosts));
            co_return check;
        }
    }
    co_return co_await decide_server_identity(std::move(key), std::move(bundle), std::move(settings));
}

Result<X25519Proof> check_identity_x25519_proof(std::span<const std::uint8_t> identity_key,
                                                const std::optional<std::vector<std::uint8_t>>& x25519_key,
                                                const std::optional<std::vector<std::uint8_t>>& x25519_signature,
                                                const core::X3DHPublicBundle& bundle) {
    if (identity_key.size() != bundle.identity_key.size() ||
        !std::equal(identity_key.begin(), identity_key.end(), bundle.identity_key.begin()))
        return fail(Error("wire identity does not match the pre-loaded bundle's identity; refusing the proof "
                          "instead of binding X3DH to a new identity"));
    if (x25519_key && x25519_signature) {
        if (x25519_key->size() != 32) return fail(Error("Server identity X25519 key has invalid length"));
        if (x25519_signature->size() != 64) return fail(Error("Identity X25519 signature has invalid length"));
        X25519Proof proof;
        std::copy_n(x25519_key->begin(), 32, proof.key.begin());
        proof.signature.emplace();
        std::copy_n(x25519_signature->begin(), 64, proof.signature->begin());
        auto v = core::verify_identity_x25519_signature(bundle.identity_key, proof.key, *proof.signature);
        if (!v) return fail(Error(v.error().display()));
        return proof;
    }
    if (!x25519_key && !x25519_signature)
        return X25519Proof{bundle.identity_x25519_key, bundle.identity_x25519_signature};
    return fail(Error("Server supplied only part of the signed identity X25519 proof"));
}

}  // namespace nolt::client
