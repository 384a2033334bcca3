/*
 * Builds the table of servers that connections later look up by name. ServerPool::from_config adds
 * the default target first, then one per configured entry, reading each prekey bundle on the way,
 * and gives up at the first error, so a caller gets a full pool or none. Later lookups only read
 * the map and hand out shared pointers, so a target can outlive the pool while a connection uses
 * it.
 */
#include "client/transport/server_pool.hpp"

#include "client/config/file_text.hpp"
#include "client/transport/known_hosts.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace nolt::client {

namespace {

// Trims white space in the Unicode sense (ASCII plus the common wide spaces).
std::string trim_unicode(std::string_view s) {
    // Each of these takes two or three bytes in UTF-8 and is removed as a whole, so trimming can't
    // cut a character in half: a no-break space, `eu` and a plain space lose two bytes in front
    // and one behind, leaving `eu`.
    static constexpr std::string_view kWide[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                 "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                 "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
                                                 "\u0085"};
    auto strip_front = [&](std::string_view& v) {
        if (!v.empty() && (v.front() == ' ' || (v.front() >= '\t' && v.front() <= '\r'))) {
            v.remove_prefix(1);
            return true;
        }
        for (auto w : kWide)
            if (v.substr(0, w.size()) == w) {
                v.remove_prefix(w.size());
                return true;
            }
        return false;
    };
    auto strip_back = [&](std::string_view& v) {
        if (!v.empty() && (v.back() == ' ' || (v.back() >= '\t' && v.back() <= '\r'))) {
            v.remove_suffix(1);
            return true;
        }
        // The size test comes first because the subtraction would wrap round for a view shorter
        // than `w`.
        for (auto w : kWide)
            if (v.size() >= w.size() && v.substr(v.size() - w.size()) == w) {
                v.remove_suffix(w.size());
                return true;
            }
        return false;
    };
    while (strip_front(s)) {}
    while (strip_back(s)) {}
    return std::string(s);
}

}  // namespace

// Only the fingerprint can differ per entry; the known-hosts settings stay those of the section,
// so the servers share one record.
ServerIdentityConfig server_identity_for_entry(const ServerIdentityConfig& section, const ServerEntry& entry) {
    ServerIdentityConfig out = section;
    if (entry.fingerprint) out.fingerprint = entry.fingerprint;
    return out;
}

// The path is taken by value so that it lives in the coroutine's frame. The body never suspends,
// so the read and the parse run on the awaiting thread.
boost::asio::awaitable<Result<core::X3DHPublicBundle>> load_prekey_bundle(std::filesystem::path path) {
    auto text = read_utf8_file(path, kPrekeyBundleMaxBytes, kPrekeyBundleWhat);
    if (!text)
        co_return fail(std::move(text).error().context(fmt::format("Failed to read prekey bundle: {}", quoted_path(path))));
    auto bundle = core::read_prekey_bundle(*text);
    if (!bundle)
        co_return fail(
            std::move(bundle).error().context(fmt::format("Failed to parse prekey bundle: {}", quoted_path(path))));
    co_return std::move(*bundle);
}

// `config` is a reference and must live until the coroutine completes.
boost::asio::awaitable<Result<std::shared_ptr<const ServerPool>>> ServerPool::from_config(
    const ClientConfig& config, std::shared_ptr<const core::IdentityKeyPair> client_identity) {
    auto pool = std::make_shared<ServerPool>();
    if (!config.prekey_bundle)
        co_return fail(Error("Prekey bundle file is required for the default server (set `prekey_bundle` in config)"));
    auto bundle = co_await load_prekey_bundle(*config.prekey_bundle);
    if (!bundle) co_return fail(std::move(bundle).error());
    auto url = parse_entry_url(config.server_address);
    pool->targets_.emplace(std::string(kDefaultName),
                           std::make_shared<const ServerTarget>(ServerTarget{
                               std::string(kDefaultName), url.host, url.port, url.path, config.tls_fingerprint,
                               config.sni_hostname, client_identity,
                               std::make_shared<const core::X3DHPublicBundle>(std::move(*bundle)),
                               config.server_identity, tls::ResumptionStore::create()}));
    for (const auto& entry : config.server) {
        // The checks use the trimmed name, so white space alone counts as empty and `eu` collides
        // with ` eu `; case matters. The duplicate test is needed because emplace would silently
        // keep the first target.
        std::string name = trim_unicode(entry.name);
        if (name.empty()) co_return fail(Error("[[server]] entry has empty name"));
        if (name == kDefaultName)
            co_return fail(make_error("[[server]] name '{}' is reserved; use a different symbolic name", kDefaultName));
        if (pool->targets_.count(name)) co_return fail(make_error("Duplicate server name '{}'", name));
        auto u = parse_entry_url(entry.address);
        auto b = co_await load_prekey_bundle(entry.prekey_bundle);
        if (!b) co_return fail(std::move(b).error());
        // The values follow the member order of ServerTarget. The TLS fingerprint is the global
        // one, while the SNI, bundle and resumption store are this entry's own, so sessions of one
        // server aren't offered to another.
        pool->targets_.emplace(name, std::make_shared<const ServerTarget>(ServerTarget{
                                         name, u.host, u.port, u.path, config.tls_fingerprint, entry.sni_hostname,
                                         client_identity, std::make_shared<const core::X3DHPublicBundle>(std::move(*b)),
                                         server_identity_for_entry(config.server_identity, entry),
                                         tls::ResumptionStore::create()}));
    }
    co_return std::shared_ptr<const ServerPool>(std::move(pool));
}

// An unknown name gives the default target without an error; a caller that must tell the two apart
// can compare the returned `name` or look in targets().
std::shared_ptr<const ServerTarget> ServerPool::default_entry(std::string_view name) const {
    auto it = targets_.find(std::string(name));
    if (it != targets_.end()) return it->second;
    auto d = targets_.find(default_name_);
    // Built only by from_config, which always inserts it.
    if (d == targets_.end()) throw std::logic_error("ServerPool always contains the default entry");
    return d->second;
}

// The names come in the map's unspecified order.
std::vector<std::string> ServerPool::names() const {
    std::vector<std::string> out;
    for (const auto& [n, t] : targets_) out.push_back(n);
    return out;
}

}  // namespace nolt::client
