// LZ77 compression with a hash of the last three bytes, over 64 KiB of text.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

// Counts the size a greedy LZ77 coder would reach, without writing any output. Each hash slot
// remembers the latest position that fell into it.
extern "C" int ziptest_main(int argc, char** argv, cm_print_fn print) {
  std::string text;
  for (int i = 0; text.size() < 65536; ++i) text += "archive line " + std::to_string(i % 211) + " of the cartridge\n";
  return benchlibs::run("zip-test", argc, argv, print, [&](int) {
    std::vector<int> head(4096, -1);
    unsigned long long out = 0;
    size_t i = 0;
    while (i + 3 < text.size()) {
      const unsigned h = (static_cast<unsigned char>(text[i]) * 33u * 33u + static_cast<unsigned char>(text[i + 1]) * 33u +
                          static_cast<unsigned char>(text[i + 2])) & 4095u;
      const int cand = head[h];
      head[h] = static_cast<int>(i);
      size_t len = 0;
      // Different triples can share a slot, so the bytes themselves are compared. The match may
      // run past i into its own text, as in a long run of one character.
      if (cand >= 0 && i - static_cast<size_t>(cand) < 32768)
        while (i + len < text.size() && len < 258 && text[static_cast<size_t>(cand) + len] == text[i + len]) ++len;
      // A match costs 3 whatever its length, so a shorter one would gain nothing over literals at
      // 1 each.
      if (len >= 3) {
        out += 3;
        i += len;
      } else {
        out += 1;
        ++i;
      }
    }
    return out;
  });
}
