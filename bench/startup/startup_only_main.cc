// The schema start-up and nothing after it, with the executable's libraries.
#include "linked_libraries.h"
#include "schema/startup/startup.h"

int main() {
  schema::startup::Startup();
  return bench_startup::KeepLibraries();
}
