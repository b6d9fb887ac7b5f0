/* The floor for `vandrik status`: one read-coils exchange and nothing else.
 * Open, raw 8N1 set-up, flush, write the request, poll-bounded reads of the
 * 6-byte reply, close, print the state line. No checks beyond the length,
 * no retry, no messages: what no relay tool can do with less.
 *
 *   cc -O2 -o floor bench/floor.c && ./floor /dev/ttyUSB0 9600
 */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "rawline.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const speed_t speed = speedOf(atol(argv[2]));
  const int fd = openRawLine(argv[1], speed == B0 ? B9600 : speed);
  if (fd < 0) return 1;

  unsigned char reply[6];
  const ssize_t got = readCoilsExchange(fd, reply);
  if (got < 0) return 1;
  close(fd);
  if (got != (ssize_t)sizeof reply) return 1;
  const int d = reply[3];
  printf("relay_1=%s relay_2=%s relay_3=%s relay_4=%s\n", d & 1 ? "ON" : "OFF",
         d & 2 ? "ON" : "OFF", d & 4 ? "ON" : "OFF", d & 8 ? "ON" : "OFF");
  return 0;
}
