#include "client/main/entry.hpp"

int main(int argc, char** argv) { return nolt::client::client_main(argc, argv); }
