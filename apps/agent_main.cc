#include <cstring>
#include <iostream>

#include "tessovar/build_config.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "tessovar-agent " << tessovar::build::VERSION << "\n";
    return 0;
  }
  std::cerr << "tessovar-agent: not yet runnable\n";
  return 2;
}
