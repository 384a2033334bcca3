// docs/configure.md is the one place a user learns the keys: every key of the configuration
// records must appear under its own section's heading there, and every key that a table
// of that page names must be one the reader knows, so that neither can drift from the code.
#include "client/config/client_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nolt::client {
namespace {

// One key of the records: its section as the page writes it in a heading ("" for the top
// level, "[socks5]", "[[server]]", "[routing.<name>]"), its name and its alias, if any.
struct Key {
    std::string section;
    std::string name;
    std::string alias;
};

template <typename T>
struct VectorOf : std::false_type {
    using item = void;
};
template <typename T>
struct VectorOf<std::vector<T>> : std::true_type {
    using item = T;
};
template <typename T>
struct MapOf : std::false_type {
    using item = void;
};
template <typename T>
struct MapOf<std::map<std::string, T>> : std::true_type {
    using item = T;
};

template <typename T>
void collect_keys(const std::string& section, std::vector<Key>& out);

// A field that holds a record is a section of its own; any other is a key.
template <typename F>
void collect_field(const std::string& section, const F& field, std::vector<Key>& out) {
    using M = typename F::member_type;
    const std::string name(field.name);
    if constexpr (record::DescribedRecord<M>) {
        collect_keys<M>("[" + name + "]", out);
    } else if constexpr (record::DescribedRecord<typename VectorOf<M>::item>) {
        collect_keys<typename VectorOf<M>::item>("[[" + name + "]]", out);
    } else if constexpr (record::DescribedRecord<typename MapOf<M>::item>) {
        collect_keys<typename MapOf<M>::item>("[" + name + ".<name>]", out);
    } else {
        out.push_back({section, name, std::string(field.alias_name)});
    }
}

template <typename T>
void collect_keys(const std::string& section, std::vector<Key>& out) {
    std::apply([&](const auto&... f) { (collect_field(section, f, out), ...); }, record::definition_of<T>().fields);
}

std::vector<Key> record_keys() {
    std::vector<Key> keys;
    collect_keys<ClientConfig>("", keys);
    return keys;
}

// The page's "### " headings below "## Every key", each with the text up to the next
// heading. A heading names its sections in backticks; "Top level" is the "" section.
struct PageSection {
    std::string heading;
    std::string body;
};

std::vector<PageSection> reference_sections(const std::string& page) {
    std::vector<PageSection> out;
    std::istringstream in(page);
    std::string line;
    bool in_reference = false;
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) {
            in_reference = line == "## Every key";
            continue;
        }
        if (!in_reference) continue;
        if (line.starts_with("### ")) {
            out.push_back({line.substr(4), {}});
        } else if (!out.empty()) {
            out.back().body += line + "\n";
        }
    }
    return out;
}

bool heading_names(const std::string& heading, const std::string& section) {
    if (section.empty()) return heading == "Top level";
    return heading.find("`" + section + "`") != std::string::npos;
}

// A key is named in backticks (tables, text) or as the start of a line of a TOML sample.
bool body_names(const std::string& body, const std::string& key) {
    if (body.find("`" + key + "`") != std::string::npos) return true;
    return std::regex_search(body, std::regex("(^|\n)" + key + " = "));
}

std::string read_page() {
    std::ifstream in(std::filesystem::path(NOLT_SOURCE_DIR) / "docs" / "configure.md");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ConfigReference, NamesEveryKeyOfTheRecordsUnderItsSection) {
    const auto sections = reference_sections(read_page());
    ASSERT_FALSE(sections.empty()) << "docs/configure.md has no \"## Every key\" part";
    const auto keys = record_keys();
    ASSERT_GT(keys.size(), 60u);  // the walk reached every section, not only the top level
    for (const auto& key : keys) {
        const std::string where = (key.section.empty() ? "" : key.section + " ") + key.name;
        const PageSection* section = nullptr;
        for (const auto& s : sections)
            if (heading_names(s.heading, key.section)) section = &s;
        ASSERT_NE(section, nullptr) << "docs/configure.md has no heading for " << key.section;
        EXPECT_TRUE(body_names(section->body, key.name) || (!key.alias.empty() && body_names(section->body, key.alias)))
            << "docs/configure.md does not name " << where;
    }
}

// The first cell of a table row names keys in backticks: each must be a key (or alias) of
// the row's section.
TEST(ConfigReference, TablesNameOnlyKeysTheReaderKnows) {
    std::map<std::string, std::set<std::string>> known;
    for (const auto& key : record_keys()) {
        known[key.section].insert(key.name);
        if (!key.alias.empty()) known[key.section].insert(key.alias);
    }
    const std::regex row(R"(^\| ([^|]*)\|)");
    const std::regex quoted("`([A-Za-z_][A-Za-z0-9_]*)`");
    std::size_t rows = 0;
    for (const auto& s : reference_sections(read_page())) {
        const std::set<std::string>* keys = nullptr;
        for (const auto& [section, names] : known)
            if (heading_names(s.heading, section)) keys = &names;
        std::istringstream in(s.body);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch cell;
            if (!std::regex_search(line, cell, row) || line.starts_with("| key") || line.starts_with("|---")) continue;
            ASSERT_NE(keys, nullptr) << "a key table under \"" << s.heading << "\", a heading of no section";
            const std::string first = cell[1];
            for (std::sregex_iterator m(first.begin(), first.end(), quoted), end; m != end; ++m, ++rows)
                EXPECT_TRUE(keys->contains((*m)[1].str())) << s.heading << ": `" << (*m)[1] << "` is no key of it";
        }
    }
    EXPECT_GT(rows, 50u);
}

}  // namespace
}  // namespace nolt::client
