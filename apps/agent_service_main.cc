// tessovar-agent-service: the agent as the Windows service "TessovarAgent".

#include <string>
#include <vector>

#include "tessovar/agent/windows_service.h"

int main(int argc, char** argv) {
  return tessovar::agent::agent_service_main(std::vector<std::string>(argv + 1, argv + argc));
}
