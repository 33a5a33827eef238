/*
 * A program that includes the runner's job header and exits 0.
 */
#include "runner/job/job.h"
int main() { return 0; }
