/* Modbus TCP clients of libmodbus reading coils through a gateway: CLIENTS
 * processes, each its own connection to 127.0.0.1:PORT, each reading 4 coils
 * of unit 1 (modbus_read_bits) in a loop, every transaction timed. All start
 * together once every one is connected, and all stop after SECONDS (or at
 * a cap of transactions, whichever comes first). EXPECT, when given, is the
 * coils' state as a number (0x05: coils 1 and 3 on); a reply that differs
 * counts as an error, as does a failed read.
 *
 * Prints one line: the transactions done in the window, the errors, the
 * transactions a second, the round trip as each client saw it (median,
 * quartiles, 99th percentile, max, mean, in microseconds) and the fewest
 * and most transactions of one client.
 *
 *   cc -O2 -o gateway_client bench/gateway_client.c $(pkg-config --cflags --libs libmodbus)
 *   ./gateway_client 1502 8 5 0x05
 */
#include <errno.h>
#include <modbus.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { maxClients = 64, capPerClient = 200000 };

struct shared {
  int clients;
  volatile int ready;  /* clients connected so far */
  volatile int failed; /* clients that could not connect */
  struct {
    long count;   /* transactions that ended inside the window */
    long errors;  /* failed reads or wrong coils, inside the window */
    uint32_t us[capPerClient];
  } client[maxClients];
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int byValue(const void* a, const void* b) {
  const uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return (x > y) - (x < y);
}

/* One client: connects, says so, waits for the start, then reads until the
 * end. Bounded: the end in time and the cap in count. */
static int runClient(struct shared* sh, int k, int port, double seconds, int expect) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == NULL || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    __sync_fetch_and_add(&sh->failed, 1);
    return 1;
  }
  modbus_set_response_timeout(ctx, 2, 0);
  __sync_fetch_and_add(&sh->ready, 1);
  /* The start waits for the others at most 5 s, in 1 ms steps. */
  for (int i = 0; i < 5000 && sh->ready + sh->failed < sh->clients; ++i) usleep(1000);
  const double start = now(), end = start + seconds;
  long count = 0, errors = 0;
  while (count + errors < capPerClient) {
    uint8_t bits[4] = {0};
    const double t0 = now();
    if (t0 >= end) break;
    const int rc = modbus_read_bits(ctx, 0, 4, bits);
    const double t1 = now();
    if (t1 > end) break;
    const int got = bits[0] | bits[1] << 1 | bits[2] << 2 | bits[3] << 3;
    if (rc != 4 || (expect >= 0 && got != expect)) {
      ++errors;
      if (errors <= 3) fprintf(stderr, "client %d: read %d, coils 0x%02X: %s\n", k, rc, got,
                               rc < 0 ? modbus_strerror(errno) : "unexpected");
      continue;
    }
    sh->client[k].us[count++] = (uint32_t)((t1 - t0) * 1e6 + 0.5);
  }
  sh->client[k].count = count;
  sh->client[k].errors = errors;
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "use: gateway_client PORT CLIENTS SECONDS [EXPECT]\n");
    return 2;
  }
  const int port = atoi(argv[1]), clients = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  const int expect = argc > 4 ? (int)strtol(argv[4], NULL, 0) : -1;
  if (port <= 0 || clients < 1 || clients > maxClients || !(seconds > 0 && seconds <= 600)) {
    return 2;
  }
  struct shared* sh =
      mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (sh == MAP_FAILED) return 1;
  sh->clients = clients;

  pid_t pid[maxClients];
  for (int k = 0; k < clients; ++k) {
    pid[k] = fork();
    if (pid[k] < 0) return 1;
    if (pid[k] == 0) _exit(runClient(sh, k, port, seconds, expect));
  }
  int bad = 0;
  for (int k = 0; k < clients; ++k) {
    int status;
    if (waitpid(pid[k], &status, 0) != pid[k] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      bad = 1;
    }
  }
  if (bad || sh->failed > 0) {
    fprintf(stderr, "gateway_client: %d of %d clients failed\n", sh->failed, clients);
    return 1;
  }

  long total = 0, errors = 0, fewest = -1, most = 0;
  for (int k = 0; k < clients; ++k) {
    total += sh->client[k].count;
    errors += sh->client[k].errors;
    if (fewest < 0 || sh->client[k].count < fewest) fewest = sh->client[k].count;
    if (sh->client[k].count > most) most = sh->client[k].count;
  }
  if (total == 0) {
    fprintf(stderr, "gateway_client: no transaction in %.1f s\n", seconds);
    return 1;
  }
  uint32_t* all = malloc(sizeof(uint32_t) * (size_t)total);
  if (all == NULL) return 1;
  long at = 0;
  double sum = 0;
  for (int k = 0; k < clients; ++k) {
    for (long i = 0; i < sh->client[k].count; ++i) {
      all[at++] = sh->client[k].us[i];
      sum += sh->client[k].us[i];
    }
  }
  qsort(all, (size_t)total, sizeof(uint32_t), byValue);
  printf("clients %d transactions %ld errors %ld tps %.1f rtt_median_us %u rtt_q1_us %u "
         "rtt_q3_us %u rtt_p99_us %u rtt_max_us %u rtt_mean_us %.1f per_client %ld..%ld\n",
         clients, total, errors, (double)total / seconds, all[total / 2], all[total / 4],
         all[3 * total / 4], all[total * 99 / 100], all[total - 1], sum / (double)total, fewest,
         most);
  return 0;
}
