/*
 * Hands the raw arguments unchanged to the agent command-line handler.
 */
#include "tessovar/agent/agent_cli.h"

int main(int argc, char** argv) { return tessovar::agent::agent_main(argc, argv); }
