// The FastCGI floor: the least a FastCGI responder can do for a request.
// Like a worker under spawn-fcgi or lighttpd's bin-path, it takes the
// listening socket as its standard input and answers request after request
// with libfcgi: it reads the CGI variables the shop reads and the body, and
// writes the answer it was given (header block and page, the bytes the shop
// answers the catalog page with) in one piece. Linked statically, as the
// shop's program is. bench/serving.py serves it in the shop's place.
//
//   fcgi_floor [ANSWER_FILE]      (default: floor-answer in the working directory)
#include <fcgiapp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const kVariables[] = {
    "REQUEST_METHOD", "SERVER_PROTOCOL", "URL",          "QUERY_STRING",    "PATH_INFO",
    "HTTP_HOST",      "CONTENT_LENGTH",  "CONTENT_TYPE", "HTTP_USER_AGENT", "REMOTE_ADDR",
    "SCRIPT_NAME",    "SERVER_PORT",     "HTTP_COOKIE",
};

static char* read_answer(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  char* bytes = NULL;
  if (fseek(file, 0, SEEK_END) == 0) {
    long length = ftell(file);
    if (length > 0 && fseek(file, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)length)) != NULL &&
        fread(bytes, 1, (size_t)length, file) != (size_t)length) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)length;
  }
  fclose(file);
  return bytes;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "floor-answer";
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  if (FCGX_InitRequest(&request, 0, 0) != 0) return 1;
  // The answer is read at the first request, so that it may be put in place
  // after the workers have started.
  char* answer = NULL;
  size_t answer_size = 0;
  char body[65536];
  while (FCGX_Accept_r(&request) >= 0) {
    size_t seen = 0;
    for (size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
      const char* value = FCGX_GetParam(kVariables[i], request.envp);
      if (value != NULL) seen += strlen(value);
    }
    const char* length_text = FCGX_GetParam("CONTENT_LENGTH", request.envp);
    long length = length_text != NULL ? strtol(length_text, NULL, 10) : 0;
    while (length > 0) {
      int n = FCGX_GetStr(body, length < (long)sizeof body ? (int)length : (int)sizeof body,
                          request.in);
      if (n <= 0) break;
      length -= n;
      seen += (size_t)n;
    }
    (void)seen;
    if (answer == NULL) answer = read_answer(path, &answer_size);
    if (answer != NULL) {
      FCGX_PutStr(answer, (int)answer_size, request.out);
    } else {
      FCGX_FPrintF(request.out, "Status: 500 No answer\r\n\r\nfcgi_floor: cannot read %s\n", path);
    }
    FCGX_Finish_r(&request);
  }
  return 0;
}
