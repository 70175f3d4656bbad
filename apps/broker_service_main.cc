// tessovar-broker: the Windows service that hosts the privileged broker.

#include <string>
#include <vector>

#include "tessovar/broker/windows_broker_service.h"

int main(int argc, char** argv) {
  return tessovar::broker::broker_service_main(std::vector<std::string>(argv + 1, argv + argc));
}
