/* Looks a name up with the C library's getaddrinfo, as a program in a
 * replica would (any address family), and prints what it got: one address a
 * line, or "error: <text>" and exit status 2. Built twice, against glibc and
 * (statically) against musl, whose resolvers read resolv.conf differently.
 *
 *   getaddrinfo-probe NAME */
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 64;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = NULL;
  const int rc = getaddrinfo(argv[1], NULL, &hints, &found);
  if (rc != 0) {
    printf("error: %s\n", gai_strerror(rc));
    return 2;
  }
  for (struct addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    const void* at = a->ai_family == AF_INET6 ? (const void*)&((const struct sockaddr_in6*)a->ai_addr)->sin6_addr
                                              : (const void*)&((const struct sockaddr_in*)a->ai_addr)->sin_addr;
    if (inet_ntop(a->ai_family, at, text, sizeof text)) printf("%s\n", text);
  }
  freeaddrinfo(found);
  return 0;
}
