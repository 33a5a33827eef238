// Planted: closes a descriptor by hand.
void Done(int fd) { ::close(fd); }  // the match
