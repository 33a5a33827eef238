// Planted: sleeps on its own.
void Wait() { std::this_thread::sleep_for(std::chrono::seconds(1)); }  // the match
