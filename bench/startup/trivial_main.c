/* The baselines of the start-up benchmark: nothing at all. Linked against
   the executable's shared libraries it costs what loading them costs; linked
   static it is the floor, what starting any process costs. */
int main(void) { return 0; }
