#pragma once
// The error value of every layer above the core: a chain of messages, innermost
// cause first, each layer adding the step that failed.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace nolt {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    // A chain given outermost first, as a caller reads it.
    static Error from_chain(std::vector<std::string> outermost_first);

    // Wraps this error under a new outer message.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    // The outermost message.
    const std::string& message() const;
    // Outermost first.
    std::vector<std::string> chain() const;
    // The causes below the outermost message, outermost first.
    std::vector<std::string> causes() const;
    // The whole chain as the client's main prints it after "Error: ".
    std::string format_chain() const;
    // The whole chain on one line for a log: "outer: cause: innermost cause".
    std::string one_line() const;

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;  // innermost first
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nolt
