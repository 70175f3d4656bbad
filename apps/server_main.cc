#include <iostream>

int main() {
  std::cerr << "tessovar-server: not yet runnable\n";
  return 2;
}
