// Planted: a thread made by hand.
void Start() {
  std::thread t([] {});  // the match
  t.join();
}
