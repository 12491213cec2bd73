// A FAKE daemon executable for the sidecar tests: it cannot answer Health (the tests that
// need a healthy daemon use the real wrenboxd), but it shows what the sidecar starts and how
// it ends it. It appends its arguments as one line to $FAKE_WRENBOXD_ARGV, writes one line to
// each output stream, then acts on $FAKE_WRENBOXD_MODE:
//   exit:<n>     exits at once with status n
//   ignore-term  ignores SIGTERM and waits to be killed
//   exec         replaces itself with $FAKE_WRENBOXD_EXEC and the same arguments
//   (anything else) waits until a signal ends it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("FAKE_WRENBOXD_ARGV")) {
    if (FILE* file = std::fopen(record, "a")) {
      for (int i = 1; i < argc; ++i) std::fprintf(file, "%s%s", i > 1 ? " " : "", argv[i]);
      std::fprintf(file, "\n");
      std::fclose(file);
    }
  }
  const char* early_mode = std::getenv("FAKE_WRENBOXD_MODE");
  // Ignore TERM before saying that we started, so a test that waits for the line knows.
  if (early_mode != nullptr && std::strcmp(early_mode, "ignore-term") == 0) signal(SIGTERM, SIG_IGN);
  std::printf("fake wrenboxd started, pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::fprintf(stderr, "fake wrenboxd diagnostics\n");
  const char* mode_text = std::getenv("FAKE_WRENBOXD_MODE");
  std::string mode = mode_text ? mode_text : "";
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode == "exec") {
    const char* program = std::getenv("FAKE_WRENBOXD_EXEC");
    if (program == nullptr) return 125;
    argv[0] = const_cast<char*>(program);
    execv(program, argv);
    return 126;
  }
  for (;;) pause();
}
