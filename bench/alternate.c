/* Start-up costs side by side on a shared machine: runs the commands in
 * turn, one run of each a round, so that a change of load falls on all of
 * them alike (hyperfine runs all the runs of one command before the next).
 * Each command is a path (no search of PATH); standard output goes to
 * /dev/null. Prints each command's median and quartiles, and its median
 * over the first command's. Ten rounds of warm-up first, not counted.
 *
 *   cc -O2 -o alternate bench/alternate.c
 *   ./alternate 1500 ./floor LINK 9600 -- build/release/tools/vandrik/vandrik status -port LINK
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { maxCommands = 16, warmup = 10 };

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? atoi(argv[1]) : 0;
  if (rounds < 1) {
    fprintf(stderr, "use: alternate ROUNDS COMMAND [-- COMMAND]...\n");
    return 2;
  }
  char** commands[maxCommands];
  int count = 0;
  commands[count++] = &argv[2];
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    if (count == maxCommands || i + 1 == argc) return 2;
    argv[i] = NULL;
    commands[count++] = &argv[i + 1];
  }
  double* times[maxCommands];
  for (int c = 0; c < count; ++c) {
    times[c] = malloc(sizeof(double) * (size_t)rounds);
    if (times[c] == NULL) return 1;
  }
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull < 0) return 1;
  for (int r = -warmup; r < rounds; ++r) {
    for (int k = 0; k < count; ++k) {
      const int c = (k + (r < 0 ? 0 : r)) % count;  // each command first in turn
      struct timespec start, end;
      clock_gettime(CLOCK_MONOTONIC, &start);
      const pid_t child = fork();
      if (child < 0) return 1;
      if (child == 0) {
        dup2(devNull, 1);
        execv(commands[c][0], commands[c]);
        _exit(127);
      }
      int status;
      if (waitpid(child, &status, 0) != child) return 1;
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "alternate: %s failed\n", commands[c][0]);
        return 1;
      }
      if (r >= 0)
        times[c][r] = (double)(end.tv_sec - start.tv_sec) * 1e3 +
                      (double)(end.tv_nsec - start.tv_nsec) / 1e6;
    }
  }
  double first = 0;
  for (int c = 0; c < count; ++c) {
    qsort(times[c], (size_t)rounds, sizeof(double), byValue);
    const double median = times[c][rounds / 2];
    if (c == 0) first = median;
    printf("%-40s median %.3f ms (quartiles %.3f, %.3f), ratio %.3f\n", commands[c][0], median,
           times[c][rounds / 4], times[c][3 * rounds / 4], median / first);
  }
  return 0;
}
