#pragma once
// An address literal in a test: make_address that reads as the value it stands for.
#include <boost/asio/ip/address.hpp>

namespace nolt::testing {

inline boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace nolt::testing
