// A process that hides itself as a run's agent might: it makes itself
// non-dumpable (its /proc entries, environment included, become root's),
// writes its pid to argv[1] and waits to be killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || ::prctl(PR_SET_DUMPABLE, 0) != 0) return 2;
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
  std::fclose(out);
  for (;;) ::pause();
}
