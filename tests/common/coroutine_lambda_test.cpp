// GCC 12 destroys a lambda object written inside a co_await expression twice: a
// capture held by value (a shared_ptr, a string, a std::function) is released twice,
// which frees what others still use and later corrupts unrelated memory (seen as crashes
// inside the runtime's wait queue). The rule this test keeps for the whole tree: a lambda
// that captures anything by value is named in a statement of its own, never written
// inside a co_await.
// The same compiler destroys a coroutine's defaulted argument twice when the call is
// awaited (an options record whose clock or string owns memory was freed twice). So a
// coroutine's parameter gets no braced default; a plain overload passes the defaults.
// And it mishandles an await that is an operand of `||`, `&&` or `?:` (a crash with an
// illegal instruction in one case, a use-after-free in another): such an await gets a
// statement of its own. Awaiting `(a || b)` of the awaitable operators is fine: there the
// operator sits inside the awaited parentheses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Comments and literals blanked out, line breaks kept, so positions still give lines.
std::string code_only(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') out[i++] = ' ';
        } else if (s.compare(i, 2, "/*") == 0) {
            const auto end = s.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? s.size() : end + 2;
            for (; i < stop; ++i)
                if (s[i] != '\n') out[i] = ' ';
            --i;
        } else if (s[i] == '"' || s[i] == '\'') {
            const char q = s[i];
            if (q == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))) continue;  // 1'000
            if (q == '"' && i > 0 && s[i - 1] == 'R') {  // R"(...)"
                const auto open = s.find('(', i);
                const std::string close = ")" + s.substr(i + 1, open - i - 1) + "\"";
                const auto end = s.find(close, open);
                const std::size_t stop = end == std::string::npos ? s.size() : end + close.size();
                for (++i; i + 1 < stop; ++i)
                    if (s[i] != '\n') out[i] = ' ';
                continue;
            }
            for (++i; i < s.size() && s[i] != q; ++i) {
                if (s[i] == '\\') out[i++] = ' ';
                if (i < s.size() && s[i] != '\n') out[i] = ' ';
            }
        }
    }
    return out;
}

bool captures_by_value(const std::string& list) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto b = item.find_first_not_of(" \t\n");
        if (b == std::string::npos) continue;
        item = item.substr(b, item.find_last_not_of(" \t\n") - b + 1);
        if (item[0] == '&' || item == "this") continue;
        return true;
    }
    return false;
}

// "path:line" of every lambda with a by-value capture inside a co_await expression.
std::vector<std::string> offenders(const fs::path& file, const std::string& text) {
    static const std::regex lambda(R"(\[([^\[\]]*)\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{)");
    const std::string code = code_only(text);
    std::vector<std::string> found;
    for (std::size_t at = code.find("co_await"); at != std::string::npos; at = code.find("co_await", at + 8)) {
        const auto end = code.find(';', at);
        const std::string expr = code.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (std::sregex_iterator it(expr.begin(), expr.end(), lambda), stop; it != stop; ++it) {
            if (!captures_by_value((*it)[1].str())) continue;
            const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
            found.push_back(file.string() + ":" + std::to_string(line));
        }
    }
    return found;
}

TEST(CoroutineLambdas, ScannerFindsByValueCapturesInsideCoAwait) {
    EXPECT_EQ(offenders("a", "co_await f(t, [created](int) { created->store(true); });").size(), 1u);
    EXPECT_EQ(offenders("a", "co_await f(\n  [x = std::move(y)]() mutable -> T { return x; });").size(), 1u);
    EXPECT_EQ(offenders("a", "co_await (f([=] { g(); }) || h());").size(), 1u);
    EXPECT_TRUE(offenders("a", "auto cb = [created](int) {};\nco_await f(std::move(cb));").empty());
    EXPECT_TRUE(offenders("a", "co_await st->wait([&] { return a; });\nco_await g([this, &x] {});").empty());
    EXPECT_TRUE(offenders("a", "co_await f(v[i]); // co_await g([p] {});\n").empty());
    EXPECT_TRUE(offenders("a", "co_await f(\"[p] {\");").empty());
}

// "path:line" of every coroutine declaration (returning an awaitable) with a parameter
// whose default is made with braces.
std::vector<std::string> braced_defaults(const fs::path& file, const std::string& text) {
    const std::string code = code_only(text);
    std::vector<std::string> found;
    for (std::size_t at = code.find("awaitable<"); at != std::string::npos; at = code.find("awaitable<", at + 10)) {
        std::size_t i = at + 10;
        for (int depth = 1; depth > 0 && i < code.size(); ++i) depth += code[i] == '<' ? 1 : code[i] == '>' ? -1 : 0;
        static const std::regex name(R"(^[\s>]*[A-Za-z_][A-Za-z0-9_:]*\s*\()");
        std::smatch m;
        const std::string rest = code.substr(i, 200);
        if (!std::regex_search(rest, m, name)) continue;
        std::size_t j = i + static_cast<std::size_t>(m.length(0));
        const std::size_t open = j;
        for (int depth = 1; depth > 0 && j < code.size(); ++j) depth += code[j] == '(' ? 1 : code[j] == ')' ? -1 : 0;
        static const std::regex braced(R"(=\s*[A-Za-z0-9_:<>]*\s*\{)");
        if (std::regex_search(code.begin() + static_cast<std::ptrdiff_t>(open),
                              code.begin() + static_cast<std::ptrdiff_t>(j), braced)) {
            const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
            found.push_back(file.string() + ":" + std::to_string(line));
        }
    }
    return found;
}

TEST(CoroutineLambdas, ScannerFindsBracedDefaultsOfCoroutines) {
    EXPECT_EQ(braced_defaults("a", "asio::awaitable<void> f(int a, Opts o = {});").size(), 1u);
    EXPECT_EQ(braced_defaults("a", "awaitable<Result<std::shared_ptr<T>>> g(\n  std::string s,\n  Timing t = Timing{5});")
                  .size(),
              1u);
    EXPECT_TRUE(braced_defaults("a", "awaitable<void> f(int a, Opts o);\nvoid h(Opts o = {});").empty());
    EXPECT_TRUE(braced_defaults("a", "awaitable<bool> w(std::optional<T> d = std::nullopt, int n = 3);").empty());
    EXPECT_TRUE(braced_defaults("a", "awaitable<void> f(int a) { Opts o = {}; co_return; }").empty());
}

// "path:line" of every co_await that is an operand of a logical or conditional operator at
// its own nesting level.
std::vector<std::string> awaits_in_conditions(const fs::path& file, const std::string& text) {
    const std::string code = code_only(text);
    std::vector<std::string> found;
    for (std::size_t at = code.find("co_await"); at != std::string::npos; at = code.find("co_await", at + 8)) {
        // The expression around it: out to an unmatched bracket or a statement's end.
        std::size_t begin = at;
        for (int depth = 0; begin > 0; --begin) {
            const char c = code[begin - 1];
            if (c == ')' || c == ']') ++depth;
            else if ((c == '(' || c == '[') && depth-- == 0) break;
            else if (depth == 0 && (c == ';' || c == '{' || c == '}')) break;
        }
        std::size_t end = at;
        for (int depth = 0; end < code.size(); ++end) {
            const char c = code[end];
            if (c == '(' || c == '[') ++depth;
            else if ((c == ')' || c == ']') && depth-- == 0) break;
            else if (depth == 0 && (c == ';' || c == '{' || c == '}' || c == ',')) break;
        }
        bool hit = false;
        for (std::size_t i = begin, depth = 0; i < end && !hit; ++i) {
            const char c = code[i];
            if (c == '(' || c == '[') ++depth;
            else if (c == ')' || c == ']') --depth;
            else if (depth == 0 && i > 0 && i + 2 < code.size() && code[i - 1] == ' ' &&
                     (code.compare(i, 3, "|| ") == 0 || code.compare(i, 3, "&& ") == 0 || code.compare(i, 2, "? ") == 0))
                hit = true;
        }
        if (!hit) continue;
        const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
        found.push_back(file.string() + ":" + std::to_string(line));
    }
    return found;
}

TEST(CoroutineLambdas, ScannerFindsAwaitsInsideConditions) {
    EXPECT_EQ(awaits_in_conditions("a", "if (x <= 0 || !co_await n.wait(x)) return;").size(), 1u);
    EXPECT_EQ(awaits_in_conditions("a", "if (!co_await s.changed() || s.get()) co_return;").size(), 1u);
    EXPECT_EQ(awaits_in_conditions("a", "auto r = ok ? co_await f() : co_await g();").size(), 2u);
    EXPECT_EQ(awaits_in_conditions("a", "if (a && (b || !co_await f(x))) co_return;").size(), 1u);
    EXPECT_TRUE(awaits_in_conditions("a", "auto r = co_await (f() || sleep_for(t));").empty());
    EXPECT_TRUE(awaits_in_conditions("a", "const bool c = co_await w.changed();\nif (!c || w.get()) co_return;").empty());
    EXPECT_TRUE(awaits_in_conditions("a", "auto&& r = co_await f(a && b, c ? d : e);").empty());
    EXPECT_TRUE(awaits_in_conditions("a", "if (a || b) { co_await f(); }").empty());
}

TEST(CoroutineLambdas, NoneInTheTree) {
    const fs::path root = fs::path(NOLT_TEST_SOURCE_ROOT);
    std::vector<std::string> all;
    std::vector<std::string> defaults;
    std::vector<std::string> conditions;
    for (const char* dir : {"src", "tools", "tests", "bench"}) {
        if (!fs::exists(root / dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            if (e.path().filename() == "coroutine_lambda_test.cpp") continue;
            std::ifstream in(e.path());
            std::stringstream buf;
            buf << in.rdbuf();
            const std::string text = buf.str();
            for (auto& o : offenders(fs::relative(e.path(), root), text)) all.push_back(o);
            for (auto& o : braced_defaults(fs::relative(e.path(), root), text)) defaults.push_back(o);
            for (auto& o : awaits_in_conditions(fs::relative(e.path(), root), text)) conditions.push_back(o);
        }
    }
    std::string list;
    for (const auto& o : all) list += "\n  " + o;
    EXPECT_TRUE(all.empty()) << "lambdas with by-value captures inside co_await (name them first):" << list;
    std::string dlist;
    for (const auto& o : defaults) dlist += "\n  " + o;
    EXPECT_TRUE(defaults.empty()) << "coroutines with braced default arguments (add an overload):" << dlist;
    std::string clist;
    for (const auto& o : conditions) clist += "\n  " + o;
    EXPECT_TRUE(conditions.empty()) << "co_await as an operand of ||, && or ?: (await in a statement of its own):"
                                    << clist;
}

}  // namespace
