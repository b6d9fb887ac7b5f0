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

  static const unsigned char request[8] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x3D, 0xC9};
  if (write(fd, request, sizeof request) != (ssize_t)sizeof request) return 1;
  unsigned char reply[6];
  size_t got = 0;
  for (int reads = 0; got < sizeof reply && reads < 20; ++reads) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n > 0) got += (size_t)n;
  }
  close(fd);
  if (got != sizeof reply) return 1;
  const int d = reply[3];
  printf("relay_1=%s relay_2=%s relay_3=%s relay_4=%s\n", d & 1 ? "ON" : "OFF",
         d & 2 ? "ON" : "OFF", d & 4 ? "ON" : "OFF", d & 8 ? "ON" : "OFF");
  return 0;
}
