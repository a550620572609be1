// The floor: the least a CGI program can do for one request. It reads the
// same CGI environment the shop reads, takes the request body from standard
// input, writes a header block and a page of PAGE_BYTES bytes with one write
// each, and exits. Linked statically, so no dynamic loader runs either.
//
//   floor PAGE_BYTES
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* const kVariables[] = {
    "REQUEST_METHOD", "SERVER_PROTOCOL", "URL",          "QUERY_STRING",    "PATH_INFO",
    "HTTP_HOST",      "CONTENT_LENGTH",  "CONTENT_TYPE", "HTTP_USER_AGENT", "REMOTE_ADDR",
    "SCRIPT_NAME",    "SERVER_PORT",     "HTTP_COOKIE",
};

static size_t append(char* out, size_t at, const char* text) {
  size_t n = strlen(text);
  memcpy(out + at, text, n);
  return at + n;
}

static size_t append_decimal(char* out, size_t at, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out[at++] = digits[--n];
  return at;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  unsigned long page_bytes = strtoul(argv[1], NULL, 10);

  // Read the environment as the shop does: every variable it looks at.
  size_t seen = 0;
  for (size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
    const char* value = getenv(kVariables[i]);
    if (value != NULL) seen += strlen(value);
  }

  // The body, when one is announced.
  const char* length_text = getenv("CONTENT_LENGTH");
  long length = length_text != NULL ? strtol(length_text, NULL, 10) : 0;
  if (length > 0) {
    char* body = malloc((size_t)length);
    if (body == NULL) return 1;
    long got = 0;
    while (got < length) {
      ssize_t n = read(0, body + got, (size_t)(length - got));
      if (n <= 0) break;
      got += n;
    }
    seen += (size_t)got;
    free(body);
  }

  char header[160];
  size_t at = append(header, 0, "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: ");
  at = append_decimal(header, at, page_bytes);
  at = append(header, at, "\r\n\r\n");

  char* page = malloc(page_bytes + 1);
  if (page == NULL) return 1;
  memset(page, seen % 2 ? 'x' : 'y', page_bytes);

  if (write(1, header, at) != (ssize_t)at) return 1;
  if (page_bytes > 0 && write(1, page, page_bytes) != (ssize_t)page_bytes) return 1;
  return 0;
}
