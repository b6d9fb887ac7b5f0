/* The floor for `vandrik status -port tcp://...`: one Modbus TCP read-coils
 * exchange and nothing else. Connect, write the 12-byte request (MBAP
 * header and PDU), poll-bounded reads of the 10-byte response, close, print
 * the state line. No checks beyond the length, no retry, no messages: what
 * no relay tool can do with less over a network.
 *
 *   cc -O2 -o floor_tcp bench/floor_tcp.c && ./floor_tcp 127.0.0.1 502
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (connect(fd, (const struct sockaddr*)&to, sizeof to) != 0) return 1;

  /* Transaction 1, protocol 0, length 6, unit 1; read 4 coils from 0. */
  static const unsigned char request[12] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                                            0x01, 0x01, 0x00, 0x00, 0x00, 0x04};
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != (ssize_t)sizeof request) return 1;
  unsigned char reply[10];
  size_t got = 0;
  for (int reads = 0; got < sizeof reply && reads < 20; ++reads) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  if (got != sizeof reply) return 1;
  const int d = reply[9];
  printf("relay_1=%s relay_2=%s relay_3=%s relay_4=%s\n", d & 1 ? "ON" : "OFF",
         d & 2 ? "ON" : "OFF", d & 4 ? "ON" : "OFF", d & 8 ? "ON" : "OFF");
  return 0;
}
