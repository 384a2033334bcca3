#include "client/proxy/http_proxy_start.hpp"

namespace nolt::client {

// Stands in until the HTTP proxy exists: serving fails at once with a plain reason.
awaitable<HttpProxyServe> make_http_proxy(asio::ip::tcp::endpoint, const ClientConfig&, HttpProxyShared) {
    co_return HttpProxyServe([]() -> awaitable<Status> { co_return fail(Error("the HTTP proxy is not built yet")); });
}

}  // namespace nolt::client
