#pragma once
// Shared by the transport tests: running a coroutine to its end on a private
// io_context, capturing log lines, and a raw loopback peer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nolt::testing {

namespace asio = boost::asio;

// Runs `a` on `io` until it completes; fails the test run when it takes longer.
template <class T>
T run_co(asio::io_context& io, asio::awaitable<T> a,
         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
        [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine timed out");
        io.run_for(std::chrono::milliseconds(10));
        io.restart();
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

// Every log event as "level|message", e.g. "error|WebSocket send error: ...".
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    bool has(const std::string& line) {
        for (auto& l : lines())
            if (l == line) return true;
        return false;
    }
    bool has_prefix(const std::string& prefix) {
        for (auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    int count(const std::string& line) {
        int n = 0;
        for (auto& l : lines()) n += (l == line);
        return n;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // NOLT_TEST_LOGS=1 echoes every captured line while debugging a test.
        if (std::getenv("NOLT_TEST_LOGS")) fprintf(stderr, "LOG %.*s\n", int(msg.payload.size()), msg.payload.data());
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         "|" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Installs a capturing default logger at TRACE for the life of the object.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        prev_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(prev_); }
    CaptureSink& sink() { return *sink_; }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> prev_;
};

}  // namespace nolt::testing
