// nolt_service: the privileged leak-protection service.
#include "common/log.hpp"
#include "platform/console.hpp"
#include "service/service.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Installed before program_main, whose modes log as they run; the flag tells whether standard
    // error is a terminal.
    nolt::log::install_service_logger(nolt::platform::is_terminal(nolt::platform::StandardStream::error));
    return nolt::service::program_main(std::vector<std::string>(argv, argv + argc));
}
