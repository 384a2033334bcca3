#include "platform/process_list.hpp"

#include "platform/file.hpp"
#include "platform/process_list_model.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <sstream>

namespace nolt::platform {

namespace {

using detail::ProcessEntry;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
    auto text = file::read_all(p, 64 * file::kKiB);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

// A live process (not a thread of one, not a zombie) with its name and resident memory.
std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
    const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
    auto status = read_file(dir / "status");
    if (!status) return std::nullopt;
    std::string name;
    bool is_process = false;
    bool zombie = false;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        auto value = [&](std::string_view key) -> std::optional<std::string_view> {
            if (line.rfind(key, 0) != 0) return std::nullopt;
            std::string_view v(line);
            v.remove_prefix(key.size());
            while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.remove_prefix(1);
            return v;
        };
        if (auto v = value("Name:")) name = std::string(*v);
        else if (auto t = value("Tgid:")) is_process = parse_u32(*t) == pid;
        else if (auto s = value("State:")) zombie = !s->empty() && (s->front() == 'Z' || s->front() == 'X');
    }
    if (!is_process || zombie) return std::nullopt;
    std::uint64_t memory_kib = 0;
    if (auto statm = read_file(dir / "statm")) {
        std::istringstream fields(*statm);
        std::uint64_t size = 0, resident = 0;
        if (fields >> size >> resident) memory_kib = resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    }
    return ProcessEntry{std::move(name), pid, memory_kib};
}

}  // namespace

Result<std::string, SystemError> run_tasklist(const std::vector<std::string>& args) {
    detail::ProcessSource proc{process_entry, [] {
                                   std::vector<ProcessEntry> found;
                                   std::error_code ec;
                                   for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
                                       if (auto pid = parse_u32(d.path().filename().string()))
                                           if (auto e = process_entry(*pid)) found.push_back(std::move(*e));
                                   }
                                   return found;
                               }};
    return detail::tasklist_output(args, proc);
}

}  // namespace nolt::platform
