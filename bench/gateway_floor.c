/* The line's own limit for a gateway's traffic: the read-coils exchange of
 * the gateway bench (8-byte request to unit 1, 6-byte reply) made back to
 * back on the serial line itself, with GAP of silence between the end of a
 * reply and the next request, for SECONDS (bounded in count too). No
 * gateway, no sockets, no checks beyond the reply's length and its first
 * bytes: what the line and the module on it cost, nothing else.
 *
 * The gap is waited for to the microsecond (an absolute sleep with the
 * timer slack at 1 ns), so the floor holds the exact gap, as a line can.
 *
 * Prints one line: the exchanges done, the errors (a reply wrong or not
 * whole within 1 s: the input is flushed and the exchange not counted; at
 * 100 the run ends), the exchanges a second, the exchange (request written
 * to the reply's last byte read) and the period (one request written to
 * the next) in microseconds.
 *
 *   cc -O2 -o gateway_floor bench/gateway_floor.c
 *   ./gateway_floor /dev/ttyUSB0 115200 1750 5
 */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "rawline.h"

enum { cap = 1000000 };

static int64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void sleepUntil(int64_t ns) {
  const struct timespec t = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
  }
}

static int byValue(const void* a, const void* b) {
  const uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "use: gateway_floor LINK BAUD GAP_US SECONDS\n");
    return 2;
  }
  const speed_t speed = speedOf(atol(argv[2]));
  const int64_t gap = (int64_t)(atof(argv[3]) * 1000);
  const double seconds = atof(argv[4]);
  if (speed == B0 || gap < 0 || !(seconds > 0 && seconds <= 600)) return 2;
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  const int fd = openRawLine(argv[1], speed);
  if (fd < 0) return 1;

  uint32_t* exchange = malloc(sizeof(uint32_t) * cap);
  uint32_t* period = malloc(sizeof(uint32_t) * cap);
  if (exchange == NULL || period == NULL) return 1;
  long count = 0, errors = 0;
  const int64_t start = nowNs(), end = start + (int64_t)(seconds * 1e9);
  int64_t lastWrite = 0;
  while (count < cap && errors < 100) {
    const int64_t written = nowNs();
    if (written >= end) break;
    unsigned char reply[6];
    const ssize_t got = readCoilsExchange(fd, reply);
    if (got < 0) return 1;
    const int64_t answered = nowNs();
    if (got != (ssize_t)sizeof reply || reply[0] != 0x01 || reply[1] != 0x01 || reply[2] != 0x01) {
      ++errors;
      tcflush(fd, TCIFLUSH);
    } else if (answered <= end) {
      exchange[count] = (uint32_t)((answered - written + 500) / 1000);
      period[count] = lastWrite == 0 ? 0 : (uint32_t)((written - lastWrite + 500) / 1000);
      ++count;
    }
    lastWrite = written;
    sleepUntil(answered + gap);
  }
  close(fd);
  if (count < 2) {
    fprintf(stderr, "gateway_floor: %ld exchanges, %ld errors\n", count, errors);
    return 1;
  }
  double sum = 0;
  for (long i = 0; i < count; ++i) sum += exchange[i];
  qsort(exchange, (size_t)count, sizeof(uint32_t), byValue);
  qsort(period + 1, (size_t)(count - 1), sizeof(uint32_t), byValue);
  const long p = count - 1;
  printf("transactions %ld errors %ld tps %.1f exchange_median_us %u exchange_q1_us %u "
         "exchange_q3_us %u exchange_p99_us %u exchange_max_us %u exchange_mean_us %.1f "
         "period_median_us %u period_q1_us %u period_q3_us %u\n",
         count, errors, (double)count / seconds, exchange[count / 2], exchange[count / 4],
         exchange[3 * count / 4], exchange[count * 99 / 100], exchange[count - 1],
         sum / (double)count, period[1 + p / 2], period[1 + p / 4], period[1 + 3 * p / 4]);
  return 0;
}
