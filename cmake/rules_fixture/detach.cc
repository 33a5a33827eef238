// Planted: a thread let go.
void Let(Worker& w) { w.detach(); }  // the match
