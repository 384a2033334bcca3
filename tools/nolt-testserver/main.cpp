// nolt-testserver: the server side of the client's exchanges, on loopback, for tests and
// the demo. TLS 1.3 (ALPN http/1.1) with a certificate the caller provides, the
// WebSocket upgrade, the X3DH responder with the admission MAC check, a Double Ratchet
// that mirrors the client's initial chains, and the full-tunnel endpoint (address
// assignment, then every frame echoed back), and the DNS endpoint (a path ending "/dns":
// each DnsQuery answered from --dns-record). It records what it saw as JSON lines.
// With --tun-forward the full-tunnel endpoint forwards instead of echoing: the client's
// packets go to a TUN interface of the server's own and back (tun_forward.hpp); that
// mode runs only inside a network namespace of its own, where it may also listen on a
// non-loopback address (a veth end).
#include "common/boringssl.hpp"

#include <openssl/curve25519.h>

#include "client/transport/websocket_stream.hpp"
#include "common/codec.hpp"
#include "common/record.hpp"
#include "core/crypto/admission.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/primitives.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"
#include "platform/cpu_affinity.hpp"
#include "support/server_keys.hpp"
#include "support/tls_server.hpp"
#include "tls/tls_boring.hpp"
#include "stream_endpoints.hpp"
#include "inbound.hpp"
#include "tun_forward.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http/parser.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <malloc.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace nolt;

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string cert, key, state_dir, record, port_file;
    // none | error-hello | close-after-accept | no-address | stall | mux-silent | mux-desync | relay-garbage
    std::string fault = "none";
    std::vector<std::string> allow;  // Base64 client X25519 identity keys; empty: everyone
    std::string ipv4 = "10.8.0.2", gateway = "10.8.0.1", dns = "10.8.0.1";
    std::uint16_t mtu = 1400;
    int target_sndbuf = 0;
    // The DNS endpoint's answers: "name=a.b.c.d[,e.f.g.h]"; other names get success false.
    std::vector<std::string> dns_records;
    std::uint32_t dns_ttl = 60;
    // Name of the server's own TUN interface; empty: the full-tunnel endpoint echoes.
    std::string tun_forward;
    // Threads that carry sessions; 0: one per CPU this process may run on.
    unsigned threads = 1;
};

// The event loops sessions run on, one thread each, taken in turn. A session stays on the
// loop it was given from accept to end, so nothing inside it is shared between threads;
// what sessions share (the TLS context, the keys, the recorder, the forwarder) is
// read-only or locked. The first loop also carries the acceptor and the signals.
class Loops {
public:
    explicit Loops(unsigned n) {
        for (unsigned i = 0; i < std::max(1u, n); ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    }
    asio::io_context& first() { return *loops_.front(); }
    asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }
    // Runs every loop until stop(); the first on the calling thread.
    void run() {
        std::vector<std::thread> threads;
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        for (std::size_t i = 1; i < loops_.size(); ++i) {
            guards.push_back(asio::make_work_guard(*loops_[i]));
            threads.emplace_back([this, i] { loops_[i]->run(); });
        }
        loops_.front()->run();
        for (auto& t : threads) t.join();
    }
    void stop() {
        for (auto& l : loops_) l->stop();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::size_t next_ = 0;  // only the acceptor's loop takes from it
};

// What the server saw, one JSON object per line.
class Recorder {
public:
    explicit Recorder(const std::string& path) {
        if (!path.empty()) out_.open(path, std::ios::app);
    }
    // Callers building a costly record ask first: most runs record nothing.
    bool enabled() const { return out_.is_open(); }
    void write(json j) {
        std::lock_guard<std::mutex> g(mu_);
        if (out_) out_ << j.dump() << "\n" << std::flush;
    }

private:
    std::mutex mu_;
    std::ofstream out_;
};

using nolt::testing::ServerKeys;

// The responding side of the ratchet: it receives with the first half of the initial
// key material and sends with the second, and never changes its own ratchet key. That
// key enters no agreement, so the session's ephemeral public key serves: no second pair.
class ResponderRatchet {
public:
    ResponderRatchet(std::span<const std::uint8_t, 32> sk, const core::X25519Public& ratchet_key) : dh_(ratchet_key) {
        auto [a, b] = core::ratchet_kdf::init(sk);
        recv_ = std::move(a);
        send_ = std::move(b);
    }
    Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plain, std::uint8_t type) {
        auto [mk, next] = core::ratchet_kdf::chain_step(send_);
        core::RatchetMessage m;
        m.header.dh_public = dh_;
        m.header.message_number = sent_;
        m.header.payload_type = type;
        m.nonce = core::random_nonce();
        auto sealed = core::ChaChaCipher(mk.span()).seal(m.nonce, core::ratchet_aad(true, m.header), plain);
        if (!sealed) return fail(Error(sealed.error().display()));
        m.ciphertext = std::move(*sealed);
        send_ = std::move(next);
        ++sent_;
        return m.to_bytes();
    }
    // The plaintext and the payload type it was sealed under; the caller decides whether
    // that type belongs on its channel.
    Result<testserver::Opened> open(std::span<const std::uint8_t> bytes) {
        auto m = core::RatchetMessage::from_bytes(bytes);
        if (!m) return fail(std::move(m).error());
        skip_to(m->header.message_number);
        auto [mk, next] = core::ratchet_kdf::chain_step(recv_);
        auto plain = core::ChaChaCipher(mk.span()).open(m->nonce, core::ratchet_aad(true, m->header), m->ciphertext);
        if (!plain) return fail(Error(plain.error().display()));
        recv_ = std::move(next);
        ++received_;
        return testserver::Opened{std::move(*plain), m->header.payload_type};
    }
    // The data path's forms, over the caller's bytes. open_in_place: the plaintext is
    // opened over the ciphertext and returned as a view of `bytes`. seal_in_place:
    // `buffer` holds kSealedHeaderSize bytes of room, then the plaintext; afterwards it
    // holds the whole wire message, as encrypt would have laid it out.
    Result<testserver::OpenedView> open_in_place(std::span<std::uint8_t> bytes) {
        auto m = core::RatchetMessage::view(bytes);
        if (!m) return fail(std::move(m).error());
        skip_to(m->header.message_number);
        auto [mk, next] = core::ratchet_kdf::chain_step(recv_);
        const core::RatchetAad aad = core::ratchet_aad_inline(true, m->header);
        auto n = core::ChaChaCipher(mk.span()).open_in_place(m->nonce, aad.span(), m->ciphertext);
        if (!n) return fail(Error(n.error().display()));
        recv_ = std::move(next);
        ++received_;
        return testserver::OpenedView{m->ciphertext.first(*n), m->header.payload_type};
    }
    Result<void> seal_in_place(std::vector<std::uint8_t>& buffer, std::uint8_t type) {
        if (buffer.size() < core::kSealedHeaderSize) return fail(Error("no room for the message header"));
        auto [mk, next] = core::ratchet_kdf::chain_step(send_);
        core::MessageHeader h;
        h.dh_public = dh_;
        h.message_number = sent_;
        h.payload_type = type;
        const core::Nonce nonce = core::random_nonce();
        const std::size_t plain = buffer.size() - core::kSealedHeaderSize;
        buffer.resize(buffer.size() + core::kAeadTagLen);
        const core::RatchetAad aad = core::ratchet_aad_inline(true, h);
        auto sealed = core::ChaChaCipher(mk.span()).seal_in_place(nonce, aad.span(),
                                                                  std::span(buffer).subspan(core::kSealedHeaderSize));
        if (!sealed) return fail(Error(sealed.error().display()));
        core::write_sealed_header(std::span(buffer).first<core::kSealedHeaderSize>(), h, nonce,
                                  plain + core::kAeadTagLen);
        send_ = std::move(next);
        ++sent_;
        return {};
    }

private:
    // Steps the receiving chain past messages that never came; they are not kept.
    void skip_to(std::uint32_t message_number) {
        while (received_ < message_number) {
            recv_ = std::move(core::ratchet_kdf::chain_step(recv_).second);
            ++received_;
        }
    }

    core::ChainKey send_, recv_;
    core::X25519Public dh_{};
    std::uint32_t sent_ = 0, received_ = 0;
};

template <class Ws>
asio::awaitable<bool> send_json(Ws& ws, core::HandshakeMessage m) {
    std::string s = core::to_json(m);
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(s), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

template <class Ws>
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_binary(Ws& ws) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::nullopt;
    auto d = buf.data();
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    co_return std::vector<std::uint8_t>(p, p + d.size());
}

class Server {
public:
    Server(Loops& loops, testserver::WorkerLoops& workers, Options opt, SSL_CTX* ctx, Recorder& rec,
           const ServerKeys& keys, std::shared_ptr<testserver::TunForwarder> forwarder)
        : loops_(loops), workers_(workers), opt_(std::move(opt)), ctx_(ctx), rec_(rec), keys_(keys),
          forwarder_(std::move(forwarder)) {}

    asio::awaitable<void> session(tcp::socket sock) {
        if (opt_.fault == "stall") {
            rec_.write({{"event", "stalled"}});
            asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
            (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        auto tls = co_await tls::accept_tls(ctx_, std::move(sock));
        if (!tls) {
            rec_.write({{"event", "tls_error"}, {"error", tls.error().message()}});
            co_return;
        }
        beast::websocket::stream<tls::TlsStream> ws(std::move(*tls));
        // The request head exactly as it arrived.
        std::string head;
        auto [rec, n] = co_await asio::async_read_until(ws.next_layer(), asio::dynamic_buffer(head), "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        head.resize(n);
        if (rec_.enabled()) rec_.write({{"event", "upgrade"}, {"head", head}});
        beast::http::request_parser<beast::http::empty_body> parser;
        beast::error_code pec;
        parser.put(asio::buffer(head), pec);
        if (pec) co_return;
        auto [aec] = co_await ws.async_accept(parser.get(), asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        std::string path(parser.get().target());
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, "/raw") == 0) {
            co_await testserver::serve_raw_count(ws);
            co_return;
        }
        co_await handshake_and_serve(ws, std::move(path));
    }

    template <class Ws>
    asio::awaitable<void> handshake_and_serve(Ws& ws, std::string path) {
        // Made while the client is still preparing its Hello; this key enters no agreement.
        auto eph = core::X25519KeyPair::generate();
        auto hello_bytes = co_await read_binary(ws);
        if (!hello_bytes) co_return;
        auto hello_msg = core::parse_handshake(*hello_bytes);
        if (rec_.enabled())
            rec_.write({{"event", "handshake"}, {"from", "client"},
                        {"message", json::parse(hello_bytes->begin(), hello_bytes->end(), nullptr, false)}});
        if (!hello_msg || !std::holds_alternative<core::Hello>(*hello_msg)) co_return;
        auto hello = std::get<core::Hello>(*hello_msg);
        if (opt_.fault == "error-hello") {
            core::HandshakeMessage refusal = core::HandshakeError{1, "hello refused by test server"};
            co_await send_json(ws, std::move(refusal));
            co_return;
        }
        if (!hello.ephemeral_key || hello.ephemeral_key->size() != 32 || !hello.identity_key ||
            hello.identity_key->size() != 32)
            co_return;
        core::ServerHello sh;
        sh.ephemeral_key.assign(eph.public_key.begin(), eph.public_key.end());
        sh.signed_prekey.assign(keys_.signed_prekey.public_key.begin(), keys_.signed_prekey.public_key.end());
        sh.prekey_signature.assign(keys_.prekey_signature.begin(), keys_.prekey_signature.end());
        sh.identity_key.assign(keys_.identity.verifying_key().begin(), keys_.identity.verifying_key().end());
        sh.identity_x25519_key = core::ByteString(keys_.identity_x25519.begin(), keys_.identity_x25519.end());
        sh.identity_x25519_signature =
            core::ByteString(keys_.identity_x25519_signature.begin(), keys_.identity_x25519_signature.end());
        sh.capabilities = core::kCapabilityRatchetV2;
        core::HandshakeMessage server_hello = std::move(sh);
        bool hello_sent = co_await send_json(ws, std::move(server_hello));
        if (!hello_sent) co_return;

        // The agreement from the responder's side, while the client works out its
        // ClientAuth: everything it needs came with the Hello.
        std::array<std::uint8_t, 32> client_ik{}, client_ek{};
        std::copy_n(hello.identity_key->begin(), 32, client_ik.begin());
        std::copy_n(hello.ephemeral_key->begin(), 32, client_ek.begin());
        const std::uint32_t client_caps = hello.capabilities.value_or(0);
        std::optional<SecretArray<32>> sk;
        core::AdmissionMac want{};
        // Each of the client's keys is checked once, however many agreements use it.
        if (core::check_x25519_public_key(client_ik) && core::check_x25519_public_key(client_ek)) {
            const auto& spk = keys_.signed_prekey.secret;
            const auto ik_secret = core::identity_x25519_secret(keys_.identity);
            auto dh1 = core::x25519_contributory(spk, client_ik);
            auto dh2 = core::x25519_contributory(ik_secret, client_ek);
            auto dh3 = core::x25519_contributory(spk, client_ek);
            if (dh1 && dh2 && dh3) {
                std::array<std::uint8_t, 96> concat{};
                std::copy_n(dh1->data(), 32, concat.begin());
                std::copy_n(dh2->data(), 32, concat.begin() + 32);
                std::copy_n(dh3->data(), 32, concat.begin() + 64);
                sk = core::x3dh_kdf(concat, client_caps, core::kCapabilityRatchetV2, true);
                OPENSSL_cleanse(concat.data(), concat.size());
                core::AdmissionTranscriptFields f{
                    .client_identity_x25519 = client_ik,
                    .client_ephemeral = client_ek,
                    .client_extra = std::nullopt,
                    .client_capabilities = client_caps,
                    .server_identity_key = keys_.identity.verifying_key(),
                    .server_identity_x25519 = keys_.identity_x25519,
                    .server_extra = {},
                    .server_signed_prekey = keys_.signed_prekey.public_key,
                    .server_prekey_signature = keys_.prekey_signature,
                    .server_capabilities = core::kCapabilityRatchetV2,
                };
                want = core::admission_mac(core::admission_confirm_key(sk->span()), core::build_admission_transcript(f));
            }
        }

        auto auth_bytes = co_await read_binary(ws);
        if (!auth_bytes) co_return;
        if (rec_.enabled())
            rec_.write({{"event", "handshake"}, {"from", "client"},
                        {"message", json::parse(auth_bytes->begin(), auth_bytes->end(), nullptr, false)}});
        auto auth_msg = core::parse_handshake(*auth_bytes);
        if (!auth_msg || !std::holds_alternative<core::ClientAuth>(*auth_msg)) co_return;
        auto& auth = std::get<core::ClientAuth>(*auth_msg);
        if (!sk) co_return;

        bool mac_ok = auth.admission_mac && core::constant_time_eq(*auth.admission_mac, want);
        bool allowed = opt_.allow.empty() ||
                       std::find(opt_.allow.begin(), opt_.allow.end(), base64_encode(client_ik)) != opt_.allow.end();
        if (rec_.enabled()) rec_.write({{"event", "admission"}, {"mac_ok", mac_ok}, {"allowed", allowed}});
        if (!mac_ok) {
            core::HandshakeMessage refusal = core::HandshakeError{21, "admission proof invalid"};
            co_await send_json(ws, std::move(refusal));
            co_return;
        }
        if (!allowed) {
            core::HandshakeMessage refusal = core::HandshakeError{20, "client key not on the allow list"};
            co_await send_json(ws, std::move(refusal));
            co_return;
        }
        core::ServerAccept accept;
        core::random_bytes(accept.session_id.bytes);
        accept.session_token.resize(16);
        core::random_bytes(accept.session_token);
        accept.server_time = static_cast<std::uint64_t>(std::time(nullptr));
        core::HandshakeMessage accept_msg = std::move(accept);
        bool accept_sent = co_await send_json(ws, std::move(accept_msg));
        if (!accept_sent) co_return;
        if (opt_.fault == "close-after-accept") {
            (void)co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        ResponderRatchet ratchet(sk->span(), eph.public_key);
        // The endpoint is chosen by the path's last segment.
        auto ends_with = [&path](std::string_view tail) {
            return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
        };
        testserver::RecordFn record;
        if (rec_.enabled()) record = [this](json j) { rec_.write(std::move(j)); };
        if (ends_with("/dns")) {
            co_await serve_dns(ws, ratchet);
        } else if (ends_with("/mux")) {
            // One worker both opens the client's messages and acts on them: a second hand-off
            // between threads would cost more in wake-ups than the work it moved.
            auto worker = workers_.next();
            auto ep = std::make_shared<testserver::MuxEndpoint<Ws, ResponderRatchet>>(
                ws, ratchet, record, opt_.fault, opt_.target_sndbuf, worker, worker);
            co_await ep->run();
        } else if (ends_with("/relay")) {
            co_await testserver::serve_stream_relay(ws, ratchet, record, opt_.fault);
        } else {
            co_await serve_tunnel(ws, ratchet);
        }
    }

    template <class Ws>
    asio::awaitable<void> send_sealed(Ws& ws, ResponderRatchet& r, std::span<const std::uint8_t> data,
                                      std::uint8_t type, bool& ok) {
        ok = false;
        auto padded = core::pad(data);
        if (!padded) co_return;
        auto bytes = r.encrypt(*padded, type);
        if (!bytes) co_return;
        ws.binary(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
        (void)n;
        ok = !ec;
    }

    template <class Ws>
    asio::awaitable<void> serve_tunnel(Ws& ws, ResponderRatchet& r) {
        bool ok = true;
        if (opt_.fault != "no-address") {
            core::VirtualIp vip;
            vip.ipv4 = asio::ip::make_address_v4(opt_.ipv4);
            vip.gateway_ip = asio::ip::make_address_v4(opt_.gateway);
            vip.dns_servers.push_back(asio::ip::make_address(opt_.dns));
            vip.mtu = opt_.mtu;
            std::string j = core::to_json(vip);
            co_await send_sealed(ws, r, std::span(reinterpret_cast<const std::uint8_t*>(j.data()), j.size()),
                                 core::kPayloadVirtualIp, ok);
            if (!ok) co_return;
        }
        if (forwarder_) {
            testserver::ForwardRecordFn record;
            if (rec_.enabled()) record = [this](json j) { rec_.write(std::move(j)); };
            co_await forwarder_->serve(ws, r, core::kPayloadData, std::move(record));
            co_return;
        }
        for (;;) {
            auto plain = co_await next_plaintext(ws, r, "tunnel", core::kPayloadData);
            if (!plain) co_return;
            auto data = core::unpad(*plain);
            if (!data) continue;
            auto frames = core::decode_frames(*data);
            std::vector<std::uint8_t> echo;
            for (auto& fr : frames.frames) {
                if (rec_.enabled()) rec_.write({{"event", "frame"}, {"flow", fr.flow_id}, {"len", fr.payload.size()}});
                (void)fr.encode_into(echo);
            }
            if (echo.empty()) continue;
            co_await send_sealed(ws, r, echo, core::kPayloadData, ok);
            if (!ok) co_return;
        }
    }

    // The next message that decrypts (the others are recorded and skipped); nullopt when
    // the stream has ended, or once a message of another payload type than `want` has
    // closed it.
    template <class Ws>
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> next_plaintext(Ws& ws, ResponderRatchet& r,
                                                                             std::string_view channel,
                                                                             std::uint8_t want) {
        for (;;) {
            auto msg = co_await read_binary(ws);
            if (!msg) co_return std::nullopt;
            auto opened = r.open(*msg);
            if (!opened) {
                rec_.write({{"event", "decrypt_error"}, {"error", opened.error().message()}});
                continue;
            }
            if (testserver::payload_type_ok([this](json j) { rec_.write(std::move(j)); }, channel, opened->type,
                                            want))
                co_return std::move(opened->plain);
            (void)co_await ws.async_close(beast::websocket::close_code::policy_error,
                                          asio::as_tuple(asio::use_awaitable));
            co_return std::nullopt;
        }
    }

    // The DNS endpoint: each query an unpadded DnsQuery, each answer an unpadded DnsResponse.
    template <class Ws>
    asio::awaitable<void> serve_dns(Ws& ws, ResponderRatchet& r) {
        for (;;) {
            auto plain = co_await next_plaintext(ws, r, "dns", core::kPayloadDnsQuery);
            if (!plain) co_return;
            auto query = core::parse_dns_query(*plain);
            if (!query) continue;
            rec_.write({{"event", "dns_query"}, {"id", query->query_id}, {"domain", query->domain}});
            core::DnsResponse resp;
            resp.query_id = query->query_id;
            resp.ttl = opt_.dns_ttl;
            for (const auto& rec : opt_.dns_records) {
                const auto eq = rec.find('=');
                if (eq == std::string::npos || rec.substr(0, eq) != query->domain) continue;
                resp.success = true;
                std::string_view rest(rec);
                rest.remove_prefix(eq + 1);
                while (!rest.empty()) {
                    const auto comma = rest.find(',');
                    boost::system::error_code ec;
                    auto a = asio::ip::make_address_v4(std::string(rest.substr(0, comma)), ec);
                    if (!ec) resp.ipv4_addrs.push_back(a);
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
            }
            if (!resp.success) resp.error = "no record";
            std::string j = core::to_json(resp);
            auto bytes = r.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(j.data()), j.size()), core::kPayloadDnsQuery);
            if (!bytes) co_return;
            ws.binary(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
        }
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        for (;;) {
            // Accepted straight onto the loop that will carry the session.
            auto& loop = loops_.next();
            auto [ec, sock] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Small handshake records must not wait for delayed acknowledgements.
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(loop, session(std::move(sock)), asio::detached);
        }
    }

private:
    Loops& loops_;
    testserver::WorkerLoops& workers_;
    Options opt_;
    SSL_CTX* ctx_;
    Recorder& rec_;
    const ServerKeys& keys_;
    std::shared_ptr<testserver::TunForwarder> forwarder_;
};

// What a newcomer needs beyond the options: which path is which endpoint, and how the
// client comes to trust the certificate.
constexpr const char* kHelpFooter = R"(Endpoints, chosen by the end of the WebSocket path the client opens:
  .../relay   stream relay: one WebSocket per proxied connection ([socks5] mode "legacy",
              the HTTP proxy's CONNECT without multiplex)
  .../mux     multiplexed tunnel ([socks5] mode "multiplex" or "pooled", the HTTP proxy's
              plain requests and its CONNECT with multiplex = true)
  .../dns     DNS tunnel (the local DNS proxy)
  .../raw     bare WebSocket without handshake, counting bytes (throughput benchmarks)
  any other   full tunnel: the address assignment (--ipv4, --gateway, --dns, --mtu), then
              every frame echoed back (forwarded with --tun-forward)
The client derives the last three from server_address: "/mux" and "/dns" appended to its
path, "/dns" in place of a final "/mux". So server_address = "wss://127.0.0.1:PORT/api/v1/relay"
relays on that path, with its multiplexed tunnel at /api/v1/relay/mux and its DNS tunnel at
/api/v1/relay/dns; the default path /api/v1/ws is the full tunnel, with /api/v1/ws/mux and
/api/v1/ws/dns beside it. A legacy relay sent to the full tunnel's path ends with
"Not relay data".

Certificate: any CA will do; the client checks the chain and the name (IP:127.0.0.1 here):
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -subj /CN=nolt-test-ca -addext basicConstraints=critical,CA:TRUE -keyout ca.key -out ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
      -keyout server.key -out server.csr
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile ext.cnf -out server.pem
  nolt-testserver --cert server.pem --key server.key --state-dir srv --port-file port

The client must trust the CA: it takes its anchors from the system's root store (on this
build /etc/ssl/certs/ca-certificates.crt) and adds the file SSL_CERT_FILE names. Start it
with SSL_CERT_FILE=ca.pem, or it fails with CERTIFICATE_VERIFY_FAILED. The server's prekey
bundle for the client's prekey_bundle is written to --state-dir (bundle.json). Its identity
key is new at every start: a client whose known_hosts.json recorded an earlier one at the
same address and port refuses it, until the entry or the file is removed.)";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    // Every message is opened into a buffer of its own on a session's thread and freed
    // on the forwarding thread: with the allocator's default trim threshold each burst
    // hands the freed pages back and the next one faults them in again, a page fault per
    // few kilobytes carried. Keeping them costs a few megabytes at most.
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    Options opt;
    CLI::App app{"nolt-testserver: the server side of nolt's exchanges, on loopback, for tests and demos"};
    app.add_option("--listen", opt.listen, "Address to listen on (loopback only)")->capture_default_str();
    app.add_option("--cert", opt.cert, "PEM certificate chain of the server")->required();
    app.add_option("--key", opt.key, "PEM private key of the server")->required();
    app.add_option("--state-dir", opt.state_dir, "Folder for the server's prekey bundle (bundle.json)")->required();
    app.add_option("--record", opt.record, "Append what the server saw to this file, one JSON object a line");
    app.add_option("--port-file", opt.port_file, "Write the port listened on to this file");
    app.add_option("--fault", opt.fault, "Fault to inject")
        ->check(CLI::IsMember({"none", "error-hello", "close-after-accept", "no-address", "stall", "mux-silent",
                                     "mux-desync", "relay-garbage"}))
        ->capture_default_str();
    app.add_option("--allow", opt.allow, "Admit only these client X25519 identity keys (Base64); others get Error 20");
    app.add_option("--ipv4", opt.ipv4, "Address assigned to the client")->capture_default_str();
    app.add_option("--gateway", opt.gateway, "Gateway address sent with the assignment")->capture_default_str();
    app.add_option("--dns", opt.dns, "DNS server sent with the assignment")->capture_default_str();
    app.add_option("--mtu", opt.mtu, "MTU sent with the assignment")->capture_default_str();
    app.add_option("--target-sndbuf", opt.target_sndbuf,
                   "Send buffer of the multiplexed endpoint's target connections in bytes (0: the system's)");
    app.add_option("--dns-record", opt.dns_records,
                   "Answer of the DNS endpoint (path ending /dns): name=a.b.c.d[,e.f.g.h]; other names fail");
    app.add_option("--dns-ttl", opt.dns_ttl, "TTL of the DNS endpoint's answers")->capture_default_str();
    app.add_option("--threads", opt.threads,
                   "Threads carrying sessions, each session on one of them (0: one per CPU it may use)")
        ->capture_default_str();
    app.add_option("--tun-forward", opt.tun_forward,
                   "Forward the full tunnel through a TUN interface of this name (address: --gateway/24, MTU: "
                   "--mtu); only inside a network namespace of its own, where --listen may then be any address");
    app.footer(kHelpFooter);
    CLI11_PARSE(app, argc, argv);

    auto colon = opt.listen.rfind(':');
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(opt.listen.substr(0, colon), ec);
    if (!opt.tun_forward.empty() && testserver::in_own_network_namespace() == std::optional<bool>(false)) {
        std::cerr << "nolt-testserver: --tun-forward runs only inside a network namespace of its own\n";
        return 2;
    }
    if (ec || colon == std::string::npos || (!addr.is_loopback() && opt.tun_forward.empty())) {
        std::cerr << "nolt-testserver: --listen must be a loopback address with a port\n";
        return 2;
    }
    auto ctx = tls::make_tls_server_context(read_file(opt.cert), read_file(opt.key));
    if (!ctx) {
        std::cerr << "nolt-testserver: " << ctx.error().format_chain() << "\n";
        return 1;
    }
    Recorder rec(opt.record);
    tls::observe_client_hello(ctx->get(), [&rec](const tls::ClientHelloInfo& ch) {
        if (!rec.enabled()) return;
        json versions = json::array();
        for (auto v : ch.supported_versions) versions.push_back(v);
        rec.write({{"event", "client_hello"}, {"supported_versions", versions}, {"alpn", ch.alpn},
                   {"sni", ch.sni ? json(*ch.sni) : json(nullptr)}});
    });

    ServerKeys keys;
    std::filesystem::create_directories(opt.state_dir);
    {
        std::ofstream out(std::filesystem::path(opt.state_dir) / "bundle.json");
        out << record::to_json(keys.bundle());
    }

    // Each loop is driven by one thread: posts stay on its own queue, with no lock or
    // wake-up. One loop unless asked for more: a load of many sessions at once (thousands
    // of handshakes) needs several.
    // --threads 0 counts the CPUs this process may run on (its affinity mask, which taskset and
    // cgroups narrow), not all the machine has: more loops than that only take turns.
    const unsigned threads = opt.threads == 0 ? static_cast<unsigned>(platform::usable_cpu_count()) : opt.threads;
    // Multiplexed sessions open and act on the client's messages on one of these, so a
    // session's own loop keeps only TLS and the WebSocket. Made before the sessions' loops,
    // so it outlives what they hold of it.
    testserver::WorkerLoops workers(threads);
    Loops loops(threads);
    std::shared_ptr<testserver::TunForwarder> forwarder;
    if (!opt.tun_forward.empty()) {
        platform::TunAdapterSettings s;
        s.name = opt.tun_forward;
        s.tunnel_type = "Nolt test server";
        s.mtu = opt.mtu;
        s.address = asio::ip::make_address_v4(opt.gateway, ec);
        s.prefix_len = 24;
        if (ec) {
            std::cerr << "nolt-testserver: --gateway is not an IPv4 address\n";
            return 2;
        }
        auto adapter = platform::create_tun_adapter(s);
        auto opened = adapter ? testserver::TunForwarder::open(**adapter, opt.mtu)
                              : Result<std::shared_ptr<testserver::TunForwarder>>(fail(adapter.error()));
        if (!opened) {
            std::cerr << "nolt-testserver: cannot open the TUN interface: " << opened.error().format_chain() << "\n";
            return 1;
        }
        forwarder = std::move(*opened);
    }
    tcp::acceptor acceptor(loops.first(), tcp::endpoint(addr, static_cast<std::uint16_t>(std::stoi(opt.listen.substr(colon + 1)))));
    auto port = acceptor.local_endpoint().port();
    if (!opt.port_file.empty()) {
        std::ofstream tmp(opt.port_file + ".tmp");
        tmp << port;
        tmp.close();
        std::filesystem::rename(opt.port_file + ".tmp", opt.port_file);
    }
    std::cout << "nolt-testserver listening on " << acceptor.local_endpoint() << std::endl;
    Server server(loops, workers, opt, ctx->get(), rec, keys, forwarder);
    asio::co_spawn(loops.first(), server.accept_loop(acceptor), asio::detached);
    asio::signal_set signals(loops.first(), SIGINT, SIGTERM);
    signals.async_wait([&](auto, auto) { loops.stop(); });
    loops.run();
    // The workers' threads end before the sessions' loops go: they post to those loops.
    workers.stop();
    return 0;
}
