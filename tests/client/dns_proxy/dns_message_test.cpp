#include "client/dns_proxy/dns_message.hpp"

#include <gtest/gtest.h>

namespace nolt::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hdr(std::uint16_t id = 0xabcd, std::uint16_t qd = 1, std::uint16_t ar = 0) {
    return {std::uint8_t(id >> 8), std::uint8_t(id), 1, 0, 0, std::uint8_t(qd), 0, 0, 0, 0, 0, std::uint8_t(ar)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// www.example.com, 13 bytes encoded... as "a.example.co" style names are built here.
Bytes qname(std::initializer_list<std::string> labels) {
    Bytes out;
    for (const auto& l : labels) {
        out.push_back(std::uint8_t(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}
const Bytes kA = {0, 1, 0, 1};

TEST(DnsQueryParser, Cases) {
    struct Case {
        const char* what;
        Bytes d;
        const char* error;  // nullptr: parses to name/qtype
        std::string name;
        std::uint16_t qtype;
    };
    const Case cases[] = {
        {"16 bytes", Bytes(16, 0), "DNS query too short (16 bytes)", "", 0},
        {"root", cat({hdr(), {0, 0, 28, 0, 1}}), nullptr, "", 28},
        {"name", cat({hdr(), qname({"Www", "Example", "COM"}), kA}), nullptr, "Www.Example.COM", 1},
        {"label past end", cat({hdr(), {9, 'a', 'b', 'c', 'd', 'e'}}), "DNS label extends beyond packet", "", 0},
        {"ends after label", cat({hdr(), {4, 'a', 'b', 'c', 'd'}}), "Truncated DNS QNAME", "", 0},
        {"3 bytes after name", cat({hdr(), qname({"ab"}), {0, 1, 0}}), "Truncated DNS QTYPE/QCLASS", "", 0},
        {"pointer", cat({hdr(), {0xc0, 0x0c, 0, 1, 0, 1}}), "DNS pointer compression unsupported in client queries", "", 0},
        {"bad utf8", cat({hdr(), {2, 0xc3, 0x28, 0}, kA}), "Invalid UTF-8 in DNS label", "", 0},
        {"64-byte label", cat({hdr(), qname({std::string(64, 'x')}), kA}), "DNS label too long (64 bytes)", "", 0},
        {"63-byte label", cat({hdr(), qname({std::string(63, 'x')}), kA}), nullptr, std::string(63, 'x'), 1},
        {"256-byte name",
         cat({hdr(), qname({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(62, 'd')}), kA}),
         "DNS name too long (256 bytes)", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_dns_query(c.d);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->id, 0xabcd);
            EXPECT_EQ(r->name, c.name);
            EXPECT_EQ(r->qtype, c.qtype);
        }
    }
}

TEST(DnsQueryParser, ResponsesAreToldByTheQrBit) {
    struct Case {
        Bytes d;
        bool response;
    };
    const Case cases[] = {
        {cat({hdr(), qname({"a"}), kA}), false},                 // RD only
        {{0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, true},      // an ordinary answer's flags
        {{0, 1, 0x80}, true},                                    // QR alone, nothing after it
        {{0, 1, 0x7f, 0xff, 0, 1, 0, 0, 0, 0, 0, 0}, false},     // every other flag bit
        {{0, 1}, false},                                         // no flags at all
    };
    for (const auto& c : cases) EXPECT_EQ(is_dns_response(c.d), c.response) << ::testing::PrintToString(c.d);
}

TEST(DnsReplies, ALayoutAndTtlFloor) {
    // 12-byte header, a 13-byte name, QTYPE, QCLASS: 29 bytes; two addresses make 61.
    const Bytes q = cat({hdr(7), qname({"www", "example"}), kA});
    ASSERT_EQ(q.size(), 29u);
    core::DnsResponse r;
    r.ipv4_addrs = {boost::asio::ip::make_address_v4("192.0.2.1"), boost::asio::ip::make_address_v4("192.0.2.2")};
    r.ttl = 10;
    const Bytes a = build_a_response(q, 0x1234, r);
    ASSERT_EQ(a.size(), 61u);
    const Bytes head = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), head);
    EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 29), Bytes(q.begin() + 12, q.end()));
    const Bytes first = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1};
    EXPECT_EQ(Bytes(a.begin() + 29, a.begin() + 45), first);
    r.ttl = 3600;
    const Bytes b = build_a_response(q, 1, r);
    EXPECT_EQ(Bytes(b.begin() + 35, b.begin() + 39), (Bytes{0, 0, 0x0e, 0x10}));
    r.ipv4_addrs.clear();
    const Bytes nodata = build_a_response(q, 1, r);
    EXPECT_EQ(nodata.size(), 29u);
    EXPECT_EQ(nodata[3] & 0x0f, 0);
    EXPECT_EQ(nodata[7], 0);
}

TEST(DnsReplies, OnlyTheFirstQuestionIsEchoed) {
    const Bytes two = cat({hdr(9, 2, 1), qname({"a", "b"}), kA, qname({"c"}), kA, {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0}});
    core::DnsResponse r;
    r.ipv4_addrs = {boost::asio::ip::make_address_v4("1.2.3.4")};
    for (const Bytes& reply : {build_a_response(two, 9, r), build_nxdomain_response(two, 9), build_servfail_response(two, 9)}) {
        EXPECT_EQ(reply[5], 1);   // QDCOUNT
        EXPECT_EQ(reply[11], 0);  // ARCOUNT
        EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 12 + 9), cat({qname({"a", "b"}), kA}));
    }
    EXPECT_EQ(build_nxdomain_response(two, 9), cat({{0, 9, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}, qname({"a", "b"}), kA}));
    EXPECT_EQ(build_servfail_response(two, 9)[3], 0x82);
    EXPECT_EQ(question_end_offset(two, 12), 21u);
    EXPECT_EQ(question_end_offset(Bytes{1, 2, 3}, 0), 3u);
    EXPECT_EQ(question_end_offset(cat({hdr(), {0, 0}}), 12), 14u);  // never past the end
}

TEST(DnsReplies, MatchingReplies) {
    const Bytes q = cat({hdr(5), qname({"Mail", "test"}), kA});
    Bytes same = q;
    same[2] = 0x81;
    Bytes other_case = same;
    other_case[13] = 'm';
    Bytes other_id = same;
    other_id[1] = 6;
    Bytes other_name = same;
    other_name[14] = 'x';
    Bytes other_type = same;
    other_type[q.size() - 3] = 28;
    EXPECT_TRUE(reply_matches_query(q, same));
    EXPECT_TRUE(reply_matches_query(q, other_case));
    EXPECT_FALSE(reply_matches_query(q, other_id));
    EXPECT_FALSE(reply_matches_query(q, other_name));
    EXPECT_FALSE(reply_matches_query(q, other_type));
    EXPECT_FALSE(reply_matches_query(q, Bytes(same.begin(), same.begin() + 11)));
}

TEST(DnsPath, FromServerPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/ws", "/api/ws/dns"}, {"/api/mux/", "/api/dns"}, {"/tun", "/dns"},         {"/", "/dns"},
        {"", "/dns"},               {"/ws/mux//", "/ws/dns"}, {"/ws/mux/mux", "/ws/mux/dns"}, {"/ws/tun/mux", "/ws/tun/dns"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dns_path_for(in), out) << in;
}

}  // namespace
}  // namespace nolt::client
