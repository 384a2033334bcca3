/*
 * Checks the JSON and debug text of the handshake and service records: what to_json and debug
 * write, what the parse functions accept, and the words they refuse with. Most tests walk a table
 * whose rows pair a JSON text with the record it stands for or with a fragment of the expected
 * error, and hand the text to a parser through bytes_of. Where writing and reading are both
 * checked, both are held against the same literal, so a change that alters writer and reader alike
 * still fails. No test leaves state behind for another, so they can run in any order.
 */
#include "core/protocol/message.hpp"
#include "core/protocol/padding.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

namespace ip = boost::asio::ip;

// The span only borrows the characters, so the string behind it must outlive the parse call.
// Callers here pass table rows, named locals or literals, never a string built in the call itself.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    // The size comes from the view, so a literal's terminating zero byte is not handed to the
    // parser, which would otherwise meet it as text after the JSON.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each case's JSON parses to its expected record, or fails with an error containing
// its error_part.
template <class Cases, class Parse>
void check_parses(const Cases& cases, const Parse& parse) {
    // A row whose expected is empty must carry a non-null error_part, because find() reads it as a
    // C string. Rows that should parse may leave it nullptr, since that branch never touches it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = parse(bytes_of(c.json));
        if (c.expected) {
            // ASSERT rather than EXPECT, because the next line dereferences the result. A failure
            // here leaves check_parses and skips the rows after it.
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok());
            // Only a part of the message has to match, so context around the fragment may change
            // without breaking the row.
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        }
    }
}

// The record form of kId16 below: byte i holds the value i, so a swapped, shifted or dropped byte
// shows up in a comparison. The two must be changed together.
SessionId session_id_0_to_15() {
    SessionId id;
    for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = i;
    return id;
}

constexpr const char* kId16 = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";

// One message beside its JSON text. The text is a std::string because the server accept row is
// joined at run time from kId16 and two literals.
struct JsonCase {
    const char* name;
    HandshakeMessage msg;
    std::string json;
};

// Comparing whole strings pins the member order, the absence of whitespace and the null written
// for an empty optional, none of which a round trip alone would notice.
TEST(HandshakeJson, WritesCompactFieldsInDeclaredOrderAndReadsBack) {
    // The rows keep absent and empty apart: std::nullopt is written as null, while ByteString{} is
    // written as [] and must come back as an empty value. The server time is 2^64 - 1, the largest
    // 64-bit value, which would come back changed if it passed through a double on the way.
    const JsonCase cases[] = {
        {"client hello",
         Hello{{1, 0, 0}, AuthMethod::X3DH, ByteString{1, 2}, ByteString{255}, std::nullopt, std::nullopt, 1u},
         R"({"Hello":{"version":{"major":1,"minor":0,"patch":0},"auth_method":"X3DH","ephemeral_key":[1,2],)"
         R"("identity_key":[255],"session_token":null,"connection_nonce":null,"capabilities":1}})"},
        {"hello with nothing optional",
         Hello{{2, 3, 4}, AuthMethod::Token, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"Hello":{"version":{"major":2,"minor":3,"patch":4},"auth_method":"Token","ephemeral_key":null,)"
         R"("identity_key":null,"session_token":null,"connection_nonce":null,"capabilities":null}})"},
        {"server hello",
         ServerHello{{9}, {8}, {7}, {6}, ByteString{5}, ByteString{}, 3u},
         R"({"ServerHello":{"ephemeral_key":[9],"signed_prekey":[8],"prekey_signature":[7],"identity_key":[6],)"
         R"("identity_x25519_key":[5],"identity_x25519_signature":[],"capabilities":3}})"},
        {"client auth", ClientAuth{{}, std::nullopt, ByteString{0, 128}},
         R"({"ClientAuth":{"encrypted_data":[],"identity":null,"admission_mac":[0,128]}})"},
        {"server accept", ServerAccept{session_id_0_to_15(), {1}, 18446744073709551615u},
         std::string(R"({"ServerAccept":{"session_id":)") + kId16 +
             R"(,"session_token":[1],"server_time":18446744073709551615}})"},
        {"error", HandshakeError{20, "key \"x\"\nrefused"},
         R"({"Error":{"code":20,"message":"key \"x\"\nrefused"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT lets the reading half run even when the written text differs, so one run reports
        // on both directions.
        EXPECT_EQ(to_json(c.msg), c.json);
        auto back = parse_handshake(bytes_of(c.json));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, c.msg);
    }
}

// An out-of-range method is written under a valid name instead of failing or appearing as a
// number. The mapping is one-way: "Token" reads back as AuthMethod::Token, so the original value
// is lost.
TEST(HandshakeJson, WritesUnknownAuthMethodValuesAsToken) {
    Hello h{{1, 0, 0}, static_cast<AuthMethod>(9), {}, {}, {}, {}, {}};
    EXPECT_NE(to_json(h).find(R"("auth_method":"Token")"), std::string::npos);
}

TEST(HandshakeJson, ReaderAcceptsEveryDocumentedForm) {
    const JsonCase cases[] = {
        {"null optional bytes, capabilities left out, any order, whitespace",
         Hello{{1, 0, 0}, AuthMethod::X3DH, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         " {\"Hello\" : {\"session_token\":null,\"connection_nonce\":null,\"identity_key\":null,"
         "\"ephemeral_key\":null,\"auth_method\":\"X3DH\",\"version\":[1,0,0]}}\n"},
        {"auth method as an object holding null",
         Hello{{1, 0, 0}, AuthMethod::Noise, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0u},
         R"({"Hello":{"version":{"patch":0,"minor":0,"major":1},"auth_method":{"Noise":null},"ephemeral_key":null,)"
         R"("identity_key":null,"session_token":null,"connection_nonce":null,"capabilities":0}})"},
        {"server hello without identity x25519 fields and capabilities",
         ServerHello{{1}, {2}, {3}, {4}, std::nullopt, std::nullopt, std::nullopt},
         R"({"ServerHello":{"ephemeral_key":[1],"signed_prekey":[2],"prekey_signature":[3],"identity_key":[4]}})"},
        {"server hello positional, four values",
         ServerHello{{1}, {2}, {3}, {4}, std::nullopt, std::nullopt, std::nullopt},
         R"({"ServerHello":[[1],[2],[3],[4]]})"},
        {"server hello positional, five values",
         ServerHello{{1}, {2}, {3}, {4}, ByteString{5}, std::nullopt, std::nullopt},
         R"({"ServerHello":[[1],[2],[3],[4],[5]]})"},
        {"hello positional, stops after connection_nonce",
         Hello{{1, 0, 0}, AuthMethod::X3DH, ByteString{1}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         R"({"Hello":[[1,0,0],"X3DH",[1],null,null,null]})"},
        {"client auth without admission mac", ClientAuth{{}, std::nullopt, std::nullopt},
         R"({"ClientAuth":{"encrypted_data":[],"identity":null}})"},
        {"client auth positional", ClientAuth{{7}, std::nullopt, std::nullopt}, R"({"ClientAuth":[[7],null]})"},
        {"byte fields as strings", ClientAuth{{0x61, 0x62, 0x63}, ByteString{0xC3, 0xA9}, std::nullopt},
         R"({"ClientAuth":{"encrypted_data":"abc","identity":"\u00e9"}})"},
        {"session id as a 16-byte string", ServerAccept{SessionId{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                                                 'b', 'c', 'd', 'e', 'f'}},
                                                       {},
                                                       5},
         R"({"ServerAccept":{"session_id":"0123456789abcdef","session_token":[],"server_time":5}})"},
        {"unknown members skipped, nested ones too", HandshakeError{1, "m"},
         R"({"Error":{"extra":{"a":[1,{"b":null}]},"code":1,"more":"x","message":"m"}})"},
        {"error positional", HandshakeError{20, "no"}, R"({"Error":[20,"no"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading is checked in one direction only, since writing the record again would give the
        // compact object form and not the row's text.
        auto back = parse_handshake(bytes_of(c.json));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, c.msg);
    }
}

// Pins the wording of refusals as well as the refusals themselves, so rephrasing an error in the
// reader means changing the rows here.
TEST(HandshakeJson, ReaderRefusesWithTheReadersWords) {
    // Leaves out version and session_token so that rows can add them. The first row adds only
    // version and must be told that session_token is missing: that member is required even though
    // its value may be null, unlike capabilities.
    const std::string hello_rest =
        R"("auth_method":"X3DH","ephemeral_key":null,"identity_key":null,"connection_nonce":null)";
    struct Case {
        std::string json;
        // An empty string is found in every message, so rows with "" only demand that parsing
        // fails and leave the wording open.
        std::string error_part;
    };
    // Too few and too many array elements are refused differently. A session id of 15 numbers
    // reports the expected length, but one of 17 reports trailing characters, because the reader
    // has its 16 bytes and then meets a comma where the array should close. A 17-character string
    // reports the length instead. The number rows sit just past the limits: 65536 for a u16, 256
    // and -1 for a u8.
    const Case cases[] = {
        {R"({"Hello":{"version":[1,0,0],)" + hello_rest + "}}", "missing field `session_token`"},
        {R"({"ClientAuth":{"encrypted_data":[]}})", "missing field `identity`"},
        {R"({"ServerHello":[[1],[2],[3]]})",
         "invalid length 3, expected struct variant HandshakeMessage::ServerHello with 7 elements"},
        {R"({"Error":[20]})", "invalid length 1, expected struct variant HandshakeMessage::Error with 2 elements"},
        {R"({"Error":[20,"x",1]})", "trailing characters"},
        {R"({"ServerAccept":{"session_id":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14],"session_token":[],"server_time":1}})",
         "expected a byte array of length 16"},
        {R"({"ServerAccept":{"session_id":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"session_token":[],"server_time":1}})",
         "trailing characters"},
        {R"({"ServerAccept":{"session_id":"0123456789abcdefg","session_token":[],"server_time":1}})",
         "expected a byte array of length 16"},
        {R"({"Error":{"code":1,"message":"m"},"Hello":{}})", ""},
        {R"({"Goodbye":{}})",
         "unknown variant `Goodbye`, expected one of `Hello`, `ServerHello`, `ClientAuth`, `ServerAccept`, `Error`"},
        {R"("Error")", ""},
        {R"({"Error":{"code":1,"message":"m","code":2}})", "duplicate field `code`"},
        {R"({"Error":{"code":65536,"message":"m"}})", "invalid value: integer `65536`, expected u16"},
        {R"({"Error":5})", "invalid type: integer `5`, expected struct variant HandshakeMessage::Error"},
        {R"({"ClientAuth":{"encrypted_data":[256],"identity":null}})", "invalid value: integer `256`, expected u8"},
        {R"({"ClientAuth":{"encrypted_data":[-1],"identity":null}})", "expected u8"},
        {R"({"ClientAuth":{"encrypted_data":[1.5],"identity":null}})", "expected u8"},
        {R"({"ClientAuth":{"encrypted_data":true,"identity":null}})", "invalid type: boolean `true`"},
        {R"({"Hello":{"version":[1,0,0],"auth_method":"Magic","ephemeral_key":null,"identity_key":null,"session_token":null,"connection_nonce":null}})",
         "unknown variant `Magic`, expected one of `X3DH`, `Noise`, `Token`"},
        {R"({"Hello":{"version":[1,0],)" + hello_rest + R"(,"session_token":null}})",
         "invalid length 2, expected struct ProtocolVersion with 3 elements"},
        {R"({"Hello":{"version":"1.0.0",)" + hello_rest + R"(,"session_token":null}})", "expected struct ProtocolVersion"},
        {R"({"Error":{"code":1,"message":"m"}} x)", "trailing characters"},
        {R"({"Error":{"code":1,"message":"m",}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = parse_handshake(bytes_of(c.json));
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
}

TEST(HandshakeJson, DebugForms) {
    EXPECT_EQ(debug(ProtocolVersion{1, 0, 0}), "ProtocolVersion { major: 1, minor: 0, patch: 0 }");
    EXPECT_EQ(debug(AuthMethod::Noise), "Noise");
    // Wrapping the record in HandshakeMessage checks the variant's output, which shows the
    // record's name and fields without naming HandshakeMessage.
    EXPECT_EQ(debug(HandshakeMessage(ServerAccept{session_id_0_to_15(), {9}, 7})),
              "ServerAccept { session_id: SessionId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]), "
              "session_token: [9], server_time: 7 }");
    // The record type is HandshakeError, but it prints under the name Error, the same name its
    // JSON form uses as a key. Quotes inside the message come out escaped.
    EXPECT_EQ(debug(HandshakeMessage(HandshakeError{20, "no \"way\""})), R"(Error { code: 20, message: "no \"way\"" })");
    EXPECT_EQ(debug(HandshakeMessage(ClientAuth{{}, std::nullopt, ByteString{1, 2}})),
              "ClientAuth { encrypted_data: [], identity: None, admission_mac: Some([1, 2]) }");
}

TEST(ServiceJson, DnsQueryIsWrittenCompactInFieldOrder) {
    EXPECT_EQ(to_json(DnsQuery{7, "example.com", 1}), R"({"query_id":7,"domain":"example.com","query_type":1})");
    // Covers the largest 64-bit id, which must keep all its digits, and a quote in the domain,
    // which must be escaped to keep the JSON valid.
    EXPECT_EQ(to_json(DnsQuery{18446744073709551615u, "a\"b", 28}),
              R"({"query_id":18446744073709551615,"domain":"a\"b","query_type":28})");
}

TEST(ServiceJson, ServerSideRecordsWriteInFieldOrderAndReadBack) {
    // Leaves ipv6 empty to show that it is written as null rather than dropped, and puts both
    // address families into dns_servers, which is one mixed list.
    const VirtualIp vip{ip::make_address_v4("10.8.0.2"), std::nullopt, ip::make_address_v4("10.8.0.1"),
                        {ip::make_address("10.8.0.1"), ip::make_address("fd00::1")}, 1420};
    const std::string vip_json =
        R"({"ipv4":"10.8.0.2","ipv6":null,"gateway_ip":"10.8.0.1","dns_servers":["10.8.0.1","fd00::1"],"mtu":1420})";
    EXPECT_EQ(to_json(vip), vip_json);
    EXPECT_EQ(*parse_virtual_ip(bytes_of(vip_json)), vip);

    const DnsResponse resp{7, true, {ip::make_address_v4("1.2.3.4")}, {}, 60, std::nullopt};
    const std::string resp_json =
        R"({"query_id":7,"success":true,"ipv4_addrs":["1.2.3.4"],"ipv6_addrs":[],"ttl":60,"error":null})";
    EXPECT_EQ(to_json(resp), resp_json);
    EXPECT_EQ(*parse_dns_response(bytes_of(resp_json)), resp);

    // The members are deliberately not in the order to_json writes, so this passes only if the
    // reader goes by name.
    const std::string query_json = R"({"domain":"example.com","query_type":1,"query_id":7})";
    EXPECT_EQ(*parse_dns_query(bytes_of(query_json)), (DnsQuery{7, "example.com", 1}));
}

TEST(ServiceJson, VirtualIpReading) {
    const auto v4 = ip::make_address_v4("10.8.0.2");
    const auto gw = ip::make_address_v4("10.8.0.1");
    const auto v6 = ip::make_address_v6("fd00::2");
    // check_parses is a template that needs only the members json, expected and error_part, so
    // each test can declare its own Case around its own record type.
    struct Case {
        const char* json;
        std::optional<VirtualIp> expected;  // nullopt: refused with the text below
        const char* error_part;
    };
    // In object form the three address fields may be absent, but dns_servers and mtu may not, and
    // unknown members are skipped. In array form all five positions must be present, with null for
    // an absent address. ipv4 and ipv6 each refuse the other family, while dns_servers takes both
    // but no zone suffix such as %eth0.
    const Case cases[] = {
        {R"({"dns_servers":[],"mtu":1400})", VirtualIp{{}, {}, {}, {}, 1400}, nullptr},
        {R"({"ipv4":"10.8.0.2","ipv6":"fd00::2","gateway_ip":"10.8.0.1","dns_servers":["1.1.1.1","2606:4700::1111"],"mtu":1420})",
         VirtualIp{v4, v6, gw, {ip::make_address("1.1.1.1"), ip::make_address("2606:4700::1111")}, 1420}, nullptr},
        {R"(["10.8.0.2",null,null,["10.8.0.1"],1280])", VirtualIp{v4, {}, {}, {ip::make_address("10.8.0.1")}, 1280},
         nullptr},
        {R"({"ipv4":null,"dns_servers":[],"mtu":1,"unknown":[1,2]})", VirtualIp{{}, {}, {}, {}, 1}, nullptr},
        {R"({"dns_servers":[]})", std::nullopt, "missing field `mtu`"},
        {R"({"mtu":1400})", std::nullopt, "missing field `dns_servers`"},
        {R"({"ipv4":"fd00::2","dns_servers":[],"mtu":1400})", std::nullopt, "invalid IPv4 address syntax"},
        {R"({"ipv6":"10.0.0.1","dns_servers":[],"mtu":1400})", std::nullopt, "invalid IPv6 address syntax"},
        {R"({"ipv4":"10.0.0.256","dns_servers":[],"mtu":1400})", std::nullopt, "invalid IPv4 address syntax"},
        {R"({"dns_servers":["fe80::1%eth0"],"mtu":1400})", std::nullopt, "invalid IP address syntax"},
        {R"({"ipv4":167772161,"dns_servers":[],"mtu":1400})", std::nullopt, "expected IPv4 address"},
        {R"({"dns_servers":[],"mtu":70000})", std::nullopt, "expected u16"},
        {R"({"dns_servers":[],"mtu":1400,"mtu":1})", std::nullopt, "duplicate field `mtu`"},
        {R"([null,null,[],1400])", std::nullopt, "invalid length 4, expected struct VirtualIp with 5 elements"},
        {R"([null,null,null,[],1400,1])", std::nullopt, "trailing characters"},
        {R"("x")", std::nullopt, "expected struct VirtualIp"},
    };
    check_parses(cases, [](std::span<const std::uint8_t> b) { return parse_virtual_ip(b); });
}

// Padded bytes are not valid input for the reader, so whoever receives a padded record has to call
// unpad before parsing it.
TEST(ServiceJson, VirtualIpReadsOnlyAfterUnpadding) {
    const std::string json = R"({"dns_servers":["10.8.0.1"],"mtu":1400})";
    auto padded = pad(bytes_of(json));
    ASSERT_TRUE(padded.ok());
    // Guards the order of the two steps: if the reader began to tolerate padding, a forgotten
    // unpad would go unnoticed.
    EXPECT_FALSE(parse_virtual_ip(*padded).ok());
    auto plain = unpad(*padded);
    ASSERT_TRUE(plain.ok());
    auto r = parse_virtual_ip(*plain);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->mtu, 1400);
}

TEST(ServiceJson, DnsResponseReading) {
    const auto a = ip::make_address_v4("93.184.216.34");
    const auto b = ip::make_address_v6("2606:2800:220:1::248");
    struct Case {
        const char* json;
        std::optional<DnsResponse> expected;
        const char* error_part;
    };
    // error may be missing from an object, but the array form needs all six values, so five are
    // refused even though the sixth could be null. ServerHello's array form differs here, as it
    // may stop early. success must be a real boolean, so 1 is refused, while whitespace around the
    // whole text is fine.
    const Case cases[] = {
        {R"({"query_id":7,"success":true,"ipv4_addrs":["93.184.216.34"],"ipv6_addrs":["2606:2800:220:1::248"],"ttl":300})",
         DnsResponse{7, true, {a}, {b}, 300, std::nullopt}, nullptr},
        {R"({"query_id":8,"success":false,"ipv4_addrs":[],"ipv6_addrs":[],"ttl":0,"error":"NXDOMAIN"})",
         DnsResponse{8, false, {}, {}, 0, std::string("NXDOMAIN")}, nullptr},
        {R"( [9,true,[],[],60,null] )", DnsResponse{9, true, {}, {}, 60, std::nullopt}, nullptr},
        {R"({"query_id":7,"success":true,"ipv4_addrs":[],"ipv6_addrs":[]})", std::nullopt, "missing field `ttl`"},
        {R"([9,true,[],[],60])", std::nullopt, "invalid length 5, expected struct DnsResponse with 6 elements"},
        {R"({"query_id":7,"success":1,"ipv4_addrs":[],"ipv6_addrs":[],"ttl":1})", std::nullopt, "expected a boolean"},
        {R"({"query_id":7,"success":true,"ipv4_addrs":["::1"],"ipv6_addrs":[],"ttl":1})", std::nullopt,
         "invalid IPv4 address syntax"},
        {R"({"query_id":7,"success":true,"ipv4_addrs":[],"ipv6_addrs":[],"ttl":1}x)", std::nullopt, "trailing characters"},
        {R"(7)", std::nullopt, "expected struct DnsResponse"},
    };
    check_parses(cases, [](std::span<const std::uint8_t> b) { return parse_dns_response(b); });
}

}  // namespace
}  // namespace nolt::core
