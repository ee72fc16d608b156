#include "agent/core/entry.h"

int main(int argc, char** argv) { return orvi::agent_main(argc, argv); }
