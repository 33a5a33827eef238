// The baseline: the executable's shared libraries loaded and the static
// initialisers of the same archives run (the generated schemas announce
// themselves to the protobuf runtime), and nothing else.
#include "linked_libraries.h"

int main() { return bench_startup::KeepLibraries(); }
