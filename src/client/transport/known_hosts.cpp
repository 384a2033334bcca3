#include "client/transport/known_hosts.hpp"

#include "common/log.hpp"

#include "client/config/file_text.hpp"
#include "client/transport/identity_verification.hpp"
#include "common/debug_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <unordered_map>

namespace nolt::client {

inline constexpr std::string_view kIdentityTarget = "nolt::identity_verification";

std::string quoted_path(const std::filesystem::path& path) { return debug_quoted(path.string()); }

std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        if (nanos % 1000000 == 0)
            out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            out += fmt::format(".{:06}", nanos / 1000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string rfc3339_utc_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    auto secs = ns / 1000000000;
    auto frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    return rfc3339_utc(secs, static_cast<std::uint32_t>(frac));
}

Result<KnownHosts> KnownHosts::load(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return KnownHosts{};
    auto text = read_utf8_file(path);
    if (!text) {
        // A link to nowhere reads as missing too.
        if (!std::filesystem::exists(path, ec) && !ec) return KnownHosts{};
        return fail(std::move(text).error().context(
            fmt::format("Failed to read known hosts file: {}", quoted_path(path))));
    }
    auto parsed = record::from_json<KnownHosts>(*text);
    if (!parsed)
        return fail(std::move(parsed).error().context(
            fmt::format("Failed to parse known hosts file: {}", quoted_path(path))));
    return std::move(parsed).value();
}

std::string render_known_hosts(const KnownHosts& hosts) { return record::to_json_pretty(hosts, 2); }

Status KnownHosts::save(const std::filesystem::path& path) const {
    const std::string text = render_known_hosts(*this);
    const std::string qp = quoted_path(path);
    auto os_fail = [&](const char* what, int err) {
        return fail(os_error(err).context(fmt::format("{}: {}", what, qp)));
    };

    // Writing over a file the user made read-only fails as an in-place write would.
    mode_t mode = 0644;
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
        int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return os_fail("Failed to open known hosts file for writing", errno);
        ::close(probe);
        mode = sb.st_mode & 07777;
    }

    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_fail("Failed to open known hosts file for writing", errno);
    auto discard = [&] {
        ::close(fd);
        ::unlink(tmp.c_str());
    };
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            discard();
            return os_fail("Failed to write known hosts file content", err);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        discard();
        return os_fail("Failed to sync known hosts file", err);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_fail("Failed to replace known hosts file", err);
    }
    return {};
}

const ServerIdentity* KnownHosts::lookup(std::string_view key) const {
    auto it = servers.find(std::string(key));
    return it == servers.end() ? nullptr : &it->second;
}

void KnownHosts::trust_new(const std::string& key, const std::string& fingerprint) {
    std::string now = rfc3339_utc_now();
    auto it = servers.find(key);
    std::string first_seen = it == servers.end() ? now : it->second.first_seen;
    servers[key] = ServerIdentity{fingerprint, first_seen, now};
}

void KnownHosts::touch(const std::string& key) {
    auto it = servers.find(key);
    if (it != servers.end()) it->second.last_verified = rfc3339_utc_now();
}

Status persist_known_hosts(const KnownHosts& hosts, const std::filesystem::path& path,
                           const IdentityVerdict& verdict, bool accepted) {
    auto saved = hosts.save(path);
    if (saved) return {};
    if (verdict.kind == IdentityVerdict::Kind::NewIdentity && accepted)
        return fail(std::move(saved).error().context("Failed to persist new server identity pin"));
    NOLT_LOG_AT(kIdentityTarget, spdlog::level::warn, "Failed to persist known_hosts.json: {}",
                       saved.error().message());
    return {};
}

std::unique_lock<std::mutex> lock_known_hosts(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    auto key = (ec ? path : abs.lexically_normal()).string();
    std::mutex* m;
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        auto& slot = registry[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

}  // namespace nolt::client
