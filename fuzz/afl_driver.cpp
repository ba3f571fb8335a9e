// AFL++ entry for a fuzz target: persistent mode when built with afl-g++, else one input
// from the file named by the first argument (or standard input).
#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv) {
#ifdef __AFL_FUZZ_TESTCASE_LEN
  (void)argc;
  (void)argv;
  __AFL_INIT();
  unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(100000)) {
    size_t len = __AFL_FUZZ_TESTCASE_LEN;
    std::vector<uint8_t> copy(buf, buf + len);  // exact-size copy so ASan sees overreads
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
  }
  return 0;
#else
  FILE* f = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (f == nullptr) return 1;
  std::vector<uint8_t> data;
  int c;
  while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
#endif
}
