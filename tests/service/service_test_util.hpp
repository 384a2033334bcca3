#pragma once
// A private state folder per test, so the filtering engine model starts empty.
#include "platform/filtering_engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace nolt::service::testing {

class TempStateDir {
public:
    TempStateDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nolt-svc-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        ::setenv("NOLT_SERVICE_STATE_DIR", (dir_ / "state").c_str(), 1);
    }
    ~TempStateDir() {
        ::unsetenv("NOLT_SERVICE_STATE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

inline std::size_t installed_count() {
    auto f = platform::installed_filters();
    EXPECT_TRUE(f.ok());
    return f.ok() ? f->size() : 0;
}

}  // namespace nolt::service::testing
