// Planted: a write loop of its own.
void Put(int fd, const char* p, size_t n) {
  while (n > 0) n -= ::write(fd, p, n);  // the match
}
