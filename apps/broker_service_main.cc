#include <iostream>

int main() {
  std::cerr << "Tessovar Windows privileged broker can run only on Windows\n";
  return 1;
}
