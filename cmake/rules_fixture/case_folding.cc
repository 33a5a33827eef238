// Planted: a case fold by hand.
char Lower(char c) { return static_cast<char>(std::tolower(c)); }  // the match
