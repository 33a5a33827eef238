// A step that prints a lot: writes the bytes of the file named by its first
// argument to standard output over and over, in pipe-sized writes, until it
// has written as many bytes as its second argument says.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/osfile.h"

namespace {

// What a pipe typically hands over per read.
constexpr size_t kWriteSize = 64 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
  if (block.empty()) return 1;
  size_t offset = 0;
  for (unsigned long long done = 0; done < total;) {
    const auto n = static_cast<size_t>(std::min<unsigned long long>(kWriteSize, total - done));
    if (offset + n > block.size()) offset = 0;
    if (core::WriteFully(STDOUT_FILENO, std::string_view(block).substr(offset, n)).error != 0) {
      return 1;
    }
    offset += n;
    done += n;
  }
  return 0;
}
