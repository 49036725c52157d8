/*
 * Calls every function of quorvel/client.h, so that compiling it checks the
 * header as C and as C++ (check-header), and running it, linked against an
 * installed libquorvel, checks that each one links and answers as the
 * header says when nobody listens (check-consumer, .ci/check-deb-lib).
 *
 * Usage: client_h_test SOCKET VERSION: SOCKET a path where nobody listens
 * (its folder missing), VERSION what qv_library_version must return.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <quorvel/client.h>

static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "client_h_test: %s\n", what);
    failures++;
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: client_h_test SOCKET VERSION\n");
    return 2;
  }
  qv_client *c = NULL;
  expect(qv_open(argv[1], NULL) == QV_E_ARGUMENT, "qv_open without out");
  /* Nobody there: a handle all the same, unconnected, and why. */
  expect(qv_open(argv[1], &c) == QV_E_CONNECTION && c != NULL,
         "qv_open: QV_E_CONNECTION and a handle");
  if (c == NULL) return 1;
  expect(qv_error_code(c) == ENOENT, "qv_error_code: ENOENT");
  expect(strlen(qv_error_message(c)) > 0, "qv_error_message: empty");
  expect(qv_fd(c) >= 0, "qv_fd: no descriptor");

  char *text = NULL;
  int64_t number = -1;
  int flag = -1;
  expect(qv_version(c, 0, &text, &number) == QV_E_CONNECTION, "qv_version");
  char *build = NULL;
  expect(qv_helper_build(c, 0, &build) == QV_E_CONNECTION && build == NULL,
         "qv_helper_build");
  expect(qv_helper_build(c, 0, NULL) == QV_E_ARGUMENT,
         "qv_helper_build without a place");
  expect(qv_status(c, 0, &flag, &number) == QV_E_CONNECTION, "qv_status");
  expect(qv_details(c, 0, &text) == QV_E_CONNECTION && text == NULL,
         "qv_details");
  expect(qv_access(c, 0, &text) == QV_E_CONNECTION && text == NULL,
         "qv_access");
  expect(qv_start(c, "/bin/true", "/dev/null", NULL, 0, &number) ==
             QV_E_CONNECTION,
         "qv_start");
  expect(qv_start(c, NULL, "/dev/null", NULL, 0, &number) == QV_E_ARGUMENT,
         "qv_start without an engine");
  expect(qv_stop(c, 0, &flag) == QV_E_CONNECTION, "qv_stop");
  expect(qv_call(c, "version", NULL, 0, &text) == QV_E_CONNECTION, "qv_call");
  expect(qv_follow(c, 0, 0) == QV_E_CONNECTION, "qv_follow");
  qv_line *line = NULL;
  expect(qv_next(c, 0, &line) == QV_E_CONNECTION && line == NULL, "qv_next");
  expect(qv_next(NULL, 0, &line) == QV_E_ARGUMENT, "qv_next without handle");
  expect(qv_reconnect(c, 0) == QV_E_CONNECTION, "qv_reconnect");
  expect(qv_last_seq(c) == 0, "qv_last_seq");

  expect(strcmp(qv_result_name(QV_GAP), "QV_GAP") == 0, "qv_result_name");
  expect(strcmp(qv_library_version(), argv[2]) == 0, "qv_library_version");
  /* The version, then nothing or "+" and the revision. */
  const char *own = qv_library_build();
  size_t n = strlen(argv[2]);
  expect(strncmp(own, argv[2], n) == 0 && (own[n] == '\0' || own[n] == '+'),
         "qv_library_build: not the version, then \"+\"");
  qv_free(text);
  qv_free(build);
  qv_free(line);
  qv_close(c);
  qv_close(NULL);
  if (failures == 0) printf("client_h_test: ok\n");
  return failures == 0 ? 0 : 1;
}
