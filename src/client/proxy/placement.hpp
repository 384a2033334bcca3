#pragma once
// An accepted client connection moves to the loop of the tunnel that carries it, so each
// chunk goes from the client's socket to the tunnel's TLS socket on one thread, with no
// queue, strand or lock between them.
//
//   co_return co_await carry_on_loop(std::move(client), tunnel->executor(),
//                                    [&](tcp::socket here) { return relay_mux_flow(std::move(here), ...); });
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>

namespace nolt::client {

// The same connection re-opened on `home`'s loop: the descriptor leaves the reactor of the
// loop that accepted it and joins home's (whatever the kernel holds unread stays there).
// `s` itself unchanged when it already lives there. The socket must have no operation
// in flight. Error: the system's, when the descriptor cannot be handed over (then closed).
Result<asio::ip::tcp::socket> move_socket(asio::ip::tcp::socket s, const Executor& home);

// Moves `client` to `home` and runs relay(moved socket) there; the caller waits for it
// (and cancelling the caller cancels the relay). Error: "Failed to move the connection
// to its tunnel's thread" over the system's.
using LoopRelay = std::function<awaitable<Status>(asio::ip::tcp::socket)>;
awaitable<Status> carry_on_loop(asio::ip::tcp::socket client, Executor home, LoopRelay relay);

}  // namespace nolt::client
