// A small stand-in for libFuzzer's driver, for tool chains without it (g++, or a clang too
// old for std::expected): feeds the seed corpus and random mutations of it to
// LLVMFuzzerTestOneInput for a time budget. Run under AddressSanitizer and UBSan, a crash
// or overread aborts the program.
//
//   mutation_driver SECONDS CORPUS_DIR [SEED]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Fragments that steer mutations toward the grammar's interesting corners.
const char* const kTokens[] = {"{", "}", "{0}\r\n", "{5}\r\n", "{4294967295}\r\n", "{18446744073709551616}\r\n",
                               "(", ")", "((((", "\"", "\\", "[", "]", "<", ">", "NIL", " ", "\r\n", "\n",
                               "* ", "+ ", "W1 ", "BODY[", "BODY[HEADER]<0> ", "UID ", "FLAGS (", "MODSEQ (",
                               "* 1 FETCH (", "* LIST (", "* STATUS x (", "OK [", "99999999999999999999"};

// Applies one to four random edits to its own copy of the input, so the corpus entry stays as
// loaded. The corpus must not be empty, since its size is used as a divisor.
std::string mutate(std::string input, std::mt19937_64& random, const std::vector<std::string>& corpus) {
  int rounds = 1 + static_cast<int>(random() % 4);
  for (int r = 0; r < rounds; ++r) {
    // The position may equal the length, so that insertions can also append; the cases that need
    // an existing byte there check for it.
    size_t pos = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 6) {
      case 0:
        if (!input.empty() && pos < input.size()) input[pos] = static_cast<char>(random());
        break;
      case 1:
        // Cuts the input off at the position: 0 empties it, the full length leaves it as it is.
        input.resize(pos);
        break;
      case 2:
        input.insert(pos, kTokens[random() % std::size(kTokens)]);
        break;
      case 3:
        if (pos < input.size()) input.erase(pos, 1 + random() % 8);
        break;
      case 4: {
        const std::string& other = corpus[random() % corpus.size()];
        // An empty entry would mean a remainder by zero, so it gets offset 0 and contributes
        // nothing.
        size_t from = other.empty() ? 0 : random() % other.size();
        input.insert(pos, other.substr(from, random() % 64));
        break;
      }
      default:
        // Repeats up to 15 of the following bytes in place.
        if (pos < input.size()) input.insert(pos, input.substr(pos, random() % 16));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECONDS CORPUS_DIR [SEED]\n", argv[0]);
    return 2;
  }
  double seconds = std::atof(argv[1]);
  std::vector<std::string> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    corpus.push_back(bytes.str());
  }
  // An empty directory still gives one seed, the empty input, which `mutate` can grow by inserting
  // tokens.
  if (corpus.empty()) corpus.push_back("");
  // A given SEED repeats the same sequence of mutations as long as the directory lists its files
  // in the same order; the time budget decides how far the sequence gets.
  std::mt19937_64 random(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  // Each seed runs once unmutated, even with a budget of 0. The deadline is already set, so this
  // time counts against it.
  for (const auto& seed : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    ++runs;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 256 inputs, so a run can pass its deadline by up to one such
    // batch.
    for (int i = 0; i < 256; ++i) {
      std::string input = mutate(corpus[random() % corpus.size()], random, corpus);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      ++runs;
    }
  }
  std::printf("%llu inputs, no crash\n", static_cast<unsigned long long>(runs));
  return 0;
}
