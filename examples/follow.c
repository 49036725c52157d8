/*
 * follow: prints the engine's output and the helper's notices as they
 * come, each line once, and keeps doing so while the helper restarts or
 * drops the connection, saying what was lost in between.
 *
 *   cc follow.c $(pkg-config --cflags --libs quorvel) -o follow
 *   ./follow [SOCKET]
 *
 * SOCKET defaults to the helper's own. Any other command line (-h, --help,
 * an option, a second word) prints the usage line and exits with status 2.
 *
 * It waits with poll() on qv_fd() rather than in qv_next(), as a program
 * with an event loop of its own would, then takes every line that is
 * ready without waiting.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <quorvel/client.h>

/* Each retry of qv_reconnect waits this long for the helper to listen. */
#define RECONNECT_MS 30000

static void fail(qv_client *client, const char *what, int rc) {
  fprintf(stderr, "follow: %s: %s: %s\n", what, qv_result_name(rc),
          qv_error_message(client));
}

static void print_line(const qv_line *line) {
  time_t seconds = (time_t)(line->time_ms / 1000);
  struct tm local;
  char when[16] = "";
  if (localtime_r(&seconds, &local) != NULL) {
    strftime(when, sizeof when, "%H:%M:%S", &local);
  }
  printf("%s.%03d [%s] ", when, (int)(line->time_ms % 1000), line->level);
  fwrite(line->message, 1, line->message_length, stdout);
  putchar('\n');
}

static void print_gap(const qv_line *gap) {
  if (gap->helper_restarted) {
    printf("-- the helper restarted: lines after %lld were lost --\n",
           (long long)gap->after_seq);
  } else if (gap->seq > 0) {
    printf("-- lines %lld to %lld were lost --\n",
           (long long)gap->after_seq + 1, (long long)gap->seq - 1);
  } else {
    printf("-- lines after %lld were lost --\n", (long long)gap->after_seq);
  }
}

/* Connects again until it works or the helper refuses; qv_reconnect
   resumes following after the last line printed. */
static int reconnect(qv_client *client) {
  for (;;) {
    int rc = qv_reconnect(client, RECONNECT_MS);
    if (rc == QV_OK || rc == QV_PLAIN) return rc;
    if (rc != QV_E_CONNECTION && rc != QV_TIMEOUT) return rc;
    fprintf(stderr, "follow: still waiting for the helper (%s)\n",
            qv_error_message(client));
  }
}

int main(int argc, char **argv) {
  /* A word that starts with "-" is an option, and there are none: such a
     word is never taken for a socket path (./-s names a socket so named). */
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: %s [SOCKET]\n", argv[0]);
    return 2;
  }
  qv_client *client = NULL;
  int rc = qv_open(argc > 1 ? argv[1] : NULL, &client);
  if (rc == QV_E_CONNECTION) rc = reconnect(client);
  if (rc < 0) {
    fail(client, "connect", rc);
    qv_close(client);
    return 1;
  }
  rc = qv_follow(client, 0, 5000);
  if (rc == QV_PLAIN) {
    fprintf(stderr, "follow: this helper keeps no history: lines from now"
                    " on, unnumbered\n");
  } else if (rc != QV_OK) {
    fail(client, "follow", rc);
    qv_close(client);
    return 1;
  }

  struct pollfd ready = {.fd = qv_fd(client), .events = POLLIN};
  for (;;) {
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      perror("follow: poll");
      break;
    }
    qv_line *line = NULL;
    while ((rc = qv_next(client, 0, &line)) == QV_OK || rc == QV_GAP) {
      if (rc == QV_OK) {
        print_line(line);
      } else {
        print_gap(line);
      }
      qv_free(line);
    }
    fflush(stdout);
    if (rc == QV_TIMEOUT) continue; /* all taken: wait again */
    fprintf(stderr, "follow: connection lost (%s); reconnecting\n",
            qv_error_message(client));
    rc = reconnect(client);
    if (rc < 0) {
      fail(client, "reconnect", rc);
      break;
    }
  }
  qv_close(client);
  return 1;
}
