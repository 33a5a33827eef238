// Planted: the JSON library reached past runner/json.
#include <nlohmann/json.hpp>  // the match
