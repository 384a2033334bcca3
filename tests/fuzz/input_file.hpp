#pragma once
// For targets whose parser reads a file: the input is written to one file in a folder of
// this process's own, so the real reader (size limits, text checks) runs on it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace nolt::fuzz {

inline constexpr std::string_view kInputDirPrefix = "nolt-fuzz-";

// The folder is removed by the destructor of the object that holds its path, so the path
// is still alive when the folder goes. A run that ends in a crash exits without
// destructors; the next run removes the folders of processes that no longer exist.
class InputDir {
public:
    InputDir() {
        const auto tmp = std::filesystem::temp_directory_path();
        remove_orphans(tmp);
        path_ = tmp / (std::string(kInputDirPrefix) + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    InputDir(const InputDir&) = delete;
    InputDir& operator=(const InputDir&) = delete;
    ~InputDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static void remove_orphans(const std::filesystem::path& tmp) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(kInputDirPrefix)) continue;
            const std::string_view digits = std::string_view(name).substr(kInputDirPrefix.size());
            pid_t pid = 0;
            const auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
            if (err != std::errc{} || p != digits.data() + digits.size() || pid <= 0) continue;
            if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }

    std::filesystem::path path_;
};

inline const std::filesystem::path& input_dir() {
    static const InputDir dir;
    return dir.path();
}

inline std::filesystem::path write_input(const std::uint8_t* data, std::size_t size, const std::string& name) {
    auto path = input_dir() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    return path;
}

}  // namespace nolt::fuzz
