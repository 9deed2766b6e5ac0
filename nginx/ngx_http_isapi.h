
/*
 * ngx_http_isapi_module: what its files share. The module runs ISAPI
 * extensions (HttpExtensionProc) on nginx's thread pool and serves their
 * replies.
 *
 * nginx reads the request head and the whole body (into memory or a
 * temporary file) before the extension runs, so a slow client costs no
 * thread. The event loop prepares everything the extension's thread touches
 * (server variables, the control block, a table of the body's pieces) before
 * it posts the task; the thread then never touches nginx's structures. What
 * the extension writes is queued for the event loop, which is woken through
 * an eventfd; the thread waits while more than a bounded amount is queued,
 * so a slow client slows the writer.
 */

#ifndef _NGX_HTTP_ISAPI_H_INCLUDED_
#define _NGX_HTTP_ISAPI_H_INCLUDED_


#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "isapi.h"
#include "ngx_http_isapi_handoff.h"


/* IIS reads ahead this much of a body before the extension runs. */
#define NGX_HTTP_ISAPI_READ_AHEAD  49152

/* Longest reply head that raw output may have when it is parsed. */
#define NGX_HTTP_ISAPI_HEAD_MAX    (64 * 1024)

#define NGX_HTTP_ISAPI_KEEP_ASK    2   /* keep-alive decided by the result */

/* Longest text of one HSE_APPEND_LOG_PARAMETER call that is kept. */
#define NGX_HTTP_ISAPI_LOG_TEXT_MAX  1024

#ifndef HSE_APPEND_LOG_PARAMETER
#define HSE_APPEND_LOG_PARAMETER   1003
#endif


typedef struct {
    ngx_str_t                  path;
    void                      *handle;
    ngx_fd_t                   copy;        /* the private copy loaded */
    PFN_GETEXTENSIONVERSION    get_extension_version;
    PFN_HTTPEXTENSIONPROC      http_extension_proc;
    PFN_TERMINATEEXTENSION     terminate_extension;
    ngx_uint_t                 started;
} ngx_http_isapi_extension_t;


typedef struct {
    ngx_array_t                extensions;  /* ngx_http_isapi_extension_t * */
} ngx_http_isapi_main_conf_t;


typedef struct {
    ngx_http_isapi_extension_t  *extension;
    ngx_str_t                    script_name;
    ngx_str_t                    thread_pool_name;
    ngx_thread_pool_t           *thread_pool;
    ngx_flag_t                   call_on_loop;
} ngx_http_isapi_loc_conf_t;


typedef struct {
    ngx_str_t                  name;
    ngx_str_t                  value;   /* NUL-terminated */
} ngx_http_isapi_var_t;


typedef struct ngx_http_isapi_ctx_s  ngx_http_isapi_ctx_t;

/* The task of an asynchronous operation, allocated for each post and freed
 * by its completion event on the event loop. */
typedef struct {
    ngx_http_isapi_ctx_t      *ctx;
    void                      *buffer;  /* a read's */
    size_t                     len;
    int                        kind;
    ngx_event_t                retry;   /* the pool's queue was full */
} ngx_http_isapi_op_t;


/* A piece of the request body: in memory, or in the temporary file. */
typedef struct {
    u_char                    *pos;
    ngx_fd_t                   fd;
    off_t                      offset;
    size_t                     len;
} ngx_http_isapi_piece_t;


/* A header call, copied by the extension's thread. */
struct ngx_http_isapi_head_s {
    ngx_str_t                  status;
    ngx_str_t                  headers;
    ngx_uint_t                 keep;    /* 0, 1 or NGX_HTTP_ISAPI_KEEP_ASK */
};


struct ngx_http_isapi_ctx_s {
    /* the extension's while it runs; the event loop reads the status it
     * recorded once the hand-off says the extension is done */
    EXTENSION_CONTROL_BLOCK    ecb;
    ngx_http_request_t        *request;
    ngx_http_isapi_extension_t  *extension;

    /* prepared by the event loop, read-only for the extension's thread */
    ngx_http_isapi_var_t      *vars;
    ngx_uint_t                 nvars;
    ngx_http_isapi_var_t     **index;   /* vars by name hash, open addressing */
    ngx_uint_t                 index_mask;
    ngx_http_isapi_piece_t    *pieces;
    ngx_uint_t                 npieces;
    u_char                    *ahead;
    size_t                     ahead_len;
    BOOL                       keep_conn;

    /* the extension's thread only */
    ngx_uint_t                 piece;
    size_t                     piece_offset;   /* (also an async read's task) */

    /* shared, reached only through the ngx_http_isapi_handoff_*() calls */
    ngx_http_isapi_handoff_t  *handoff;

    /* the event loop only */
    ngx_http_isapi_chunk_t    *sent;     /* handed to nginx, not yet sent */
    ngx_http_isapi_chunk_t   **sent_tail;
    ngx_event_t                alive;
    u_char                    *raw_head;
    size_t                     raw_head_len;
    size_t                     raw_parsed;  /* of raw_head, by the parsers */
    ngx_http_status_t          raw_status;
    ngx_uint_t                 log_status;
    ngx_uint_t                 head_status;
    ngx_uint_t                 keep;
    off_t                      body_bytes;  /* after a header call */
    ngx_http_chunked_t         chunked;     /* a body in chunked coding */
    ngx_str_t                  log_parameter;
    DWORD                      result;      /* once finished */
    ngx_uint_t                 ops;         /* operation tasks not yet done */
    struct timespec            start;
    unsigned                   posted:1;
    unsigned                   task_done:1;
    unsigned                   finished:1;
    unsigned                   output:1;    /* the reply has begun */
    unsigned                   parse_raw:1; /* raw output becomes a head */
    unsigned                   bad_reply:1;
    unsigned                   raw_status_done:1;
    unsigned                   raw:1;       /* output came before any head */
    unsigned                   gone:1;      /* the client has gone */
    unsigned                   dechunk:1;   /* the body is in chunked coding */
    unsigned                   dechunked:1; /* and its last chunk came */
};


/* The eventfd that wakes the event loop when a request has news (output, a
 * header call, a log text, the end of a session) in the hand-off's ready
 * queue. */
extern ngx_connection_t   *ngx_http_isapi_notify_conn;
/* the worker's event loop, where a write must never wait */
extern pthread_t           ngx_http_isapi_loop_thread;
extern ngx_module_t        ngx_http_isapi_module;

/* The slot of the index of server variables that holds the variable of
 * this name, matched without regard to ASCII case, or else the empty slot
 * where it would go. The index always has empty slots. */
static ngx_inline ngx_http_isapi_var_t **
ngx_http_isapi_var_slot(ngx_http_isapi_var_t **index, ngx_uint_t mask,
    const u_char *name)
{
    u_char         c;
    size_t         len;
    ngx_uint_t     hash, slot;
    const u_char  *p;

    hash = 2166136261u;
    for (p = name; *p; p++) {
        c = *p;
        hash = (hash ^ ((c >= 'A' && c <= 'Z') ? (c | 0x20) : c)) * 16777619u;
    }

    len = p - name;

    for (slot = hash & mask; index[slot] != NULL; slot = (slot + 1) & mask) {
        if (index[slot]->name.len == len
            && ngx_strncasecmp(index[slot]->name.data, (u_char *) name, len)
               == 0)
        {
            break;
        }
    }

    return &index[slot];
}


/* ngx_http_isapi_module.c: the worker's count of extension calls */
void ngx_http_isapi_call_ended(void);

/* ngx_http_isapi_variables.c: the event loop prepares a request */
ngx_int_t ngx_http_isapi_prepare(ngx_http_request_t *r,
    ngx_http_isapi_ctx_t *ctx);

/* ngx_http_isapi_thread.c: the extension's thread and its callbacks */
void ngx_http_isapi_run(void *data, ngx_log_t *log);
BOOL WINAPI ngx_http_isapi_get_server_variable(HCONN conn, LPSTR name,
    LPVOID buffer, LPDWORD size);
BOOL WINAPI ngx_http_isapi_write_client(HCONN conn, LPVOID buffer,
    LPDWORD size, DWORD reserved);
BOOL WINAPI ngx_http_isapi_read_client(HCONN conn, LPVOID buffer,
    LPDWORD size);
BOOL WINAPI ngx_http_isapi_server_support(HCONN conn, DWORD request,
    LPVOID buffer, LPDWORD size, LPDWORD type);
void ngx_http_isapi_wake(void);
void ngx_http_isapi_op_run(void *data, ngx_log_t *log);

/* ngx_http_isapi_reply.c: the event loop sends what the extension wrote */
void ngx_http_isapi_task_done(ngx_event_t *ev);
void ngx_http_isapi_notified(ngx_event_t *ev);
void ngx_http_isapi_alive(ngx_event_t *ev);
void ngx_http_isapi_process(ngx_http_isapi_ctx_t *ctx);
void ngx_http_isapi_write_handler(ngx_http_request_t *r);
void ngx_http_isapi_read_handler(ngx_http_request_t *r);
void ngx_http_isapi_cleanup(void *data);


#endif /* _NGX_HTTP_ISAPI_H_INCLUDED_ */
