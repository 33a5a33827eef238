/*
 * A program that includes core/clock.h and exits with success.
 */
#include "core/clock.h"
int main() { return 0; }
