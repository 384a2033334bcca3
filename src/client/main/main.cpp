#include "common/boringssl.hpp"

#include <cstdio>

int main() {
    std::fputs("nolt: not built yet\n", stderr);
    return 1;
}
