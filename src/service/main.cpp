// nolt_service: the privileged leak-protection service.
#include "common/boringssl.hpp"

#include <cstdio>

int main() {
    std::fputs("nolt_service: the service is not built yet\n", stderr);
    return 1;
}
