#pragma once
// For targets whose parser reads a file: the input is written to one file in a folder of
// this process's own, so the real reader (size limits, text checks) runs on it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nolt::fuzz {

inline const std::filesystem::path& input_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("nolt-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        // Removed at exit so repeated runs leave nothing behind.
        std::atexit([] { std::filesystem::remove_all(input_dir()); });
        return d;
    }();
    return dir;
}

inline std::filesystem::path write_input(const std::uint8_t* data, std::size_t size, const std::string& name) {
    auto path = input_dir() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    return path;
}

}  // namespace nolt::fuzz
