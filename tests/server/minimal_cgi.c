/* The least a CGI program can do: one small page, nothing read. Served in
   the shop's place to measure what the server itself costs per request. */
#include <stdio.h>

int main(void) {
  static const char page[] = "<html><body>ok</body></html>";
  printf("Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: %u\r\n\r\n%s",
         (unsigned)(sizeof page - 1), page);
  return 0;
}
