// Planted: the allocator tuned out of its home.
void Trim() { malloc_trim(0); }  // the match
