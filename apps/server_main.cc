/*
 * Runs the server command line with standard output and standard error as its streams.
 */
#include <iostream>

#include "tessovar/server/server_cli.h"

int main(int argc, char** argv) {
  return tessovar::server::run_server_cli(argc, argv, std::cout, std::cerr);
}
