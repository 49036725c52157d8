/*
 * libquorvel: a client of quorvel-helper's control socket.
 *
 * One handle holds one connection to the helper. Requests (qv_version,
 * qv_helper_build, qv_status, qv_details, qv_access, qv_start, qv_stop,
 * qv_call) each wait for their answer for at most the time given. qv_follow
 * and qv_next hand out the engine's output and the helper's notices line by
 * line, each exactly once and numbered; after the helper restarts or drops
 * the connection, qv_reconnect connects again and resumes after the last
 * line seen, and a loss of lines comes out of qv_next as QV_GAP, never as
 * silence.
 *
 * Threads: a handle is used by one thread at a time, and every call on it
 * runs on the caller's thread (the library keeps one thread of its own per
 * connection, which only watches the socket for qv_fd); different handles
 * are independent. qv_fd's descriptor may be watched from any thread.
 *
 * Results: every function that can fail returns a QV_ result, 0 or above
 * for success. After a failure, qv_error_code and qv_error_message say
 * more. Every string and line the library hands over is released with
 * qv_free.
 *
 * Lines: the library takes lines of up to 16 MiB from the helper; a longer
 * one ends the connection (QV_E_PROTOCOL). A request whose line would be
 * longer than the helper takes (1 MiB) is refused with QV_E_ARGUMENT and
 * not sent, so the connection stays. No call raises SIGPIPE, and every
 * descriptor the library makes is close-on-exec.
 *
 * Time limits are in milliseconds; a negative one waits without limit.
 */
#ifndef QUORVEL_CLIENT_H
#define QUORVEL_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A handle on the helper's control socket. */
typedef struct qv_client qv_client;

/* Results. */
enum {
  QV_OK = 0,
  QV_TIMEOUT = 1,       /* nothing within the time given */
  QV_GAP = 2,           /* qv_next: lines were lost before the next one */
  QV_PLAIN = 3,         /* qv_follow: the helper keeps no history; lines come
                           unnumbered (seq 0) */
  QV_E_HELPER = -1,     /* the helper answered with an error: qv_error_code
                           is its code (-32004: permission denied, ...) */
  QV_E_CONNECTION = -2, /* not connected, or the connection was lost:
                           qv_error_code is the errno (ENOENT: nobody at
                           the socket), 0 when the helper closed it */
  QV_E_PROTOCOL = -3,   /* the helper sent what is not the protocol */
  QV_E_ARGUMENT = -4,   /* a bad argument */
  QV_E_MEMORY = -5,     /* out of memory */
  QV_E_SYSTEM = -6      /* a system call failed: qv_error_code is its errno */
};

/* One line of the engine's output or notice of the helper's, from qv_next;
   released with qv_free. For QV_GAP it describes the gap instead. */
typedef struct qv_line {
  /* The line's number (1 for the helper's first line since it started), 0
     when following a helper without history. QV_GAP: the number of the
     first line after the gap, 0 when not yet known. */
  int64_t seq;
  /* When the helper took the line in (a retained line) or when the library
     read it (a live one), in Unix milliseconds. */
  int64_t time_ms;
  /* "info", "warn" or "error"; "" for a gap. */
  const char* level;
  /* The text, NUL-terminated; message_length counts its bytes (the text
     may hold a NUL of its own). "" for a gap. */
  const char* message;
  size_t message_length;
  /* QV_GAP: the last number seen before the gap. */
  int64_t after_seq;
  /* QV_GAP: 1 when the helper restarted and its numbering began again. */
  int helper_restarted;
} qv_line;

/* Connects to the helper's socket (NULL: the path built in). *out receives
   a handle on QV_OK and also on QV_E_CONNECTION (the helper is not there
   yet; qv_reconnect connects it later); close it with qv_close. On other
   failures *out is NULL. */
QV_API int qv_open(const char* socket_path, qv_client** out);

/* Closes the connection, stops the library's thread and frees the handle.
   NULL is harmless. */
QV_API void qv_close(qv_client* client);

/* A descriptor that is readable while qv_next would return at once (a
   line, a gap, or the loss of the connection): for poll, kqueue, a
   CFRunLoop or a Dispatch source. Owned by the handle; it never changes.
   Waking it never raises SIGPIPE, even after the caller closed it (which it
   should not: hand a wrapper that closes its descriptor a dup of it).
   Keeping it so costs a little per batch of lines, and starts with the
   first call: a caller that only blocks in qv_next does not pay for it. */
QV_API int qv_fd(const qv_client* client);

/* The helper's version (released with qv_free) and protocol. */
QV_API int qv_version(qv_client* client, int timeout_ms, char** version,
                      int64_t* protocol);

/* The helper's build identity (released with qv_free): its version, then,
   when known, "+" and what tells two builds of that version apart (the
   source revision), "1.2.0+g4d0ef9470959" for instance. Compare it with
   qv_library_build of the library shipped beside the helper to tell that
   the helper running is another build than that one (an update not yet
   in effect). A helper too old to say gives "" and QV_OK. */
QV_API int qv_helper_build(qv_client* client, int timeout_ms, char** build);

/* Whether an engine runs, and its process ID (0 when none). */
QV_API int qv_status(qv_client* client, int timeout_ms, int* running,
                     int64_t* pid);

/* The "details" result as JSON text (released with qv_free). */
QV_API int qv_details(qv_client* client, int timeout_ms, char** json);

/* The "access" result as JSON text (released with qv_free): what this
   connection may do and why. A helper too old to answer it fails with
   QV_E_HELPER and qv_error_code -32601. */
QV_API int qv_access(qv_client* client, int timeout_ms, char** json);

/* Starts the engine with its config (absolute paths). restart: NULL or
   "never", or "on-failure". *pid receives the engine's process ID. */
QV_API int qv_start(qv_client* client, const char* engine_path,
                    const char* config_path, const char* restart,
                    int timeout_ms, int64_t* pid);

/* Stops the engine; *was_running is 0 when none ran. */
QV_API int qv_stop(qv_client* client, int timeout_ms, int* was_running);

/* Any request: method, and params as JSON text (NULL: none). *result_json
   receives the result as JSON text (released with qv_free). */
QV_API int qv_call(qv_client* client, const char* method,
                   const char* params_json, int timeout_ms, char** result_json);

/* Follows the engine's output after line after_seq (0: from the oldest
   line the helper retains). Returns QV_OK, or QV_PLAIN against a helper
   without history. The lines then come out of qv_next. */
QV_API int qv_follow(qv_client* client, int64_t after_seq, int timeout_ms);

/* The next line (QV_OK) or gap (QV_GAP) into *line, waiting up to
   timeout_ms; QV_TIMEOUT when none came. Once every line read before a
   loss of the connection is handed out, QV_E_CONNECTION (or QV_E_PROTOCOL)
   until qv_reconnect. */
QV_API int qv_next(qv_client* client, int timeout_ms, qv_line** line);

/* Connects again, trying until timeout_ms while nobody listens (the helper
   restarting), and resumes following after the last line seen. */
QV_API int qv_reconnect(qv_client* client, int timeout_ms);

/* The number of the last line handed out, or resumed after; 0 for none. */
QV_API int64_t qv_last_seq(const qv_client* client);

/* After a failure: the helper's error code (QV_E_HELPER) or the errno
   (QV_E_CONNECTION, QV_E_SYSTEM), and a message. The message belongs to
   the handle and holds until its next call. */
QV_API int64_t qv_error_code(const qv_client* client);
QV_API const char* qv_error_message(const qv_client* client);

/* The name of a result ("QV_E_CONNECTION"); a static string. */
QV_API const char* qv_result_name(int result);

/* The library's version, the project's version it was built from (as the
   package and the shared object's name carry it); a static string. */
QV_API const char* qv_library_version(void);

/* The library's build identity, in the form of qv_helper_build's: a library
   and a helper built from one tree give the same; a static string. */
QV_API const char* qv_library_build(void);

/* Releases what the library handed over; NULL is harmless. */
QV_API void qv_free(void* p);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_CLIENT_H */
