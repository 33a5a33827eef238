#include "runner/cmd/commands.h"

int main(int argc, char** argv) { return runner::cmd::Execute(argc, argv); }
