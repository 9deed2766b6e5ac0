
/*
 * The hand-off between an extension's thread and the worker's event loop:
 * everything both of them touch lives here, behind one lock, and nowhere
 * else. The record is opaque to the rest of the module, so the only way to
 * reach a shared field is through these functions, each of which takes the
 * lock. This file needs no nginx headers: the ThreadSanitizer harness
 * builds it on its own.
 */

#ifndef _NGX_HTTP_ISAPI_HANDOFF_H_INCLUDED_
#define _NGX_HTTP_ISAPI_HANDOFF_H_INCLUDED_


#include <stddef.h>

#include "isapi.h"


typedef struct ngx_http_isapi_handoff_s  ngx_http_isapi_handoff_t;

/* Bytes written by the extension (or a text it logs), waiting for the event
 * loop; buf is set and used by the event loop only. */
typedef struct ngx_http_isapi_chunk_s  ngx_http_isapi_chunk_t;

struct ngx_http_isapi_chunk_s {
    ngx_http_isapi_chunk_t    *next;
    struct ngx_buf_s          *buf;
    size_t                     len;
    unsigned char              data[1];
};

/* A header call, copied by the extension's thread; freed with free(). */
typedef struct ngx_http_isapi_head_s  ngx_http_isapi_head_t;


/* The asynchronous operation of a request, at most one at a time. */
#define NGX_HTTP_ISAPI_OP_NONE     0
#define NGX_HTTP_ISAPI_OP_WRITE    1   /* WriteClient with HSE_IO_ASYNC */
#define NGX_HTTP_ISAPI_OP_READ     2   /* HSE_REQ_ASYNC_READ_CLIENT */


/* What the event loop takes in one go: each list is its own to free. op
 * is an operation the event loop must post a task for, which then runs
 * ngx_http_isapi_handoff_write_step or reads op_buffer and ends it. */
typedef struct {
    ngx_http_isapi_head_t     *head;
    ngx_http_isapi_chunk_t    *chunks;
    ngx_http_isapi_chunk_t    *logs;
    void                      *op_buffer;
    size_t                     op_len;
    DWORD                      result;
    unsigned                   op:2;
    unsigned                   raw:1;       /* output came before any head */
    unsigned                   finished:1;  /* the extension is done */
} ngx_http_isapi_news_t;


/* An operation that has ended: the task calls callback with these. */
typedef struct {
    PFN_HSE_IO_COMPLETION      callback;
    void                      *context;
    DWORD                      bytes;
    DWORD                      error;
} ngx_http_isapi_completion_t;


/* Most reply bytes queued for the client before a write waits. */
#define NGX_HTTP_ISAPI_QUEUE_MAX   (256 * 1024)


/* owner is the request's context, handed back by ngx_http_isapi_next. */
ngx_http_isapi_handoff_t *ngx_http_isapi_handoff_create(void *owner);
void ngx_http_isapi_handoff_destroy(ngx_http_isapi_handoff_t *h);

/*
 * The extension's thread. Each returns whether the event loop must be woken
 * (the ready queue was empty), in *wake.
 *
 * write: queues a chunk, first waiting while the queue is full (unless
 * wait is 0: a writer on the event loop itself); returns 0, or
 * ERROR_NETNAME_DELETED when the client has gone or stop() says the worker
 * is stopping (then the chunk stays the caller's).
 * head: queues a header call; 0, ERROR_INVALID_PARAMETER after a head or
 * raw output, or ERROR_NETNAME_DELETED (the head stays the caller's).
 * session_done: HSE_REQ_DONE_WITH_SESSION, with the result it gives (the
 * request's result once HttpExtensionProc returned HSE_STATUS_PENDING).
 */
DWORD ngx_http_isapi_handoff_write(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_chunk_t *chunk, int wait, int (*stop)(void), int *wake);
DWORD ngx_http_isapi_handoff_head(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_head_t *head, int *wake);
void ngx_http_isapi_handoff_log(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_chunk_t *text, int *wake);
void ngx_http_isapi_handoff_session_done(ngx_http_isapi_handoff_t *h,
    DWORD result, int *wake);
void ngx_http_isapi_handoff_returned(ngx_http_isapi_handoff_t *h,
    DWORD result, int *wake);

/*
 * The asynchronous calls, from any of the extension's threads.
 * set_completion: HSE_REQ_IO_COMPLETION, which starts nothing. start: an
 * operation of kind on len bytes at buffer, which the event loop then posts
 * a task for; 0, or ERROR_INVALID_PARAMETER when no callback is set or an
 * operation is outstanding. connected: whether the client is still there,
 * as the event loop last saw it.
 */
void ngx_http_isapi_handoff_set_completion(ngx_http_isapi_handoff_t *h,
    PFN_HSE_IO_COMPLETION callback, void *context);
DWORD ngx_http_isapi_handoff_start(ngx_http_isapi_handoff_t *h, int kind,
    void *buffer, size_t len, int *wake);
int ngx_http_isapi_handoff_connected(ngx_http_isapi_handoff_t *h);

/*
 * The operation's task, on a thread of the pool. write_step: copies what
 * of the write fits into the queue (and queues it); returns 1 once the
 * write has ended, all of it queued or the client gone, with *done to call,
 * or 0 when it waits for space (the event loop posts it again). end: the
 * read has ended with bytes read and error; *done is to call.
 */
int ngx_http_isapi_handoff_write_step(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_completion_t *done, int *wake);
void ngx_http_isapi_handoff_end(ngx_http_isapi_handoff_t *h, DWORD bytes,
    DWORD error, ngx_http_isapi_completion_t *done);

/*
 * The event loop. next: the owner of the first request with news, taken off
 * the ready queue, or NULL. take: the news; finished once the extension has
 * returned (and, for HSE_STATUS_PENDING, ended the session) and task_done
 * says the thread has let go of the request, and no operation is
 * outstanding. release: the event loop sent this many queued bytes. gone:
 * the client has gone, the writer stops. Both return the operation to post
 * a task for again (a write that waited for space), or
 * NGX_HTTP_ISAPI_OP_NONE. unready: the request ends; it leaves the ready
 * queue.
 */
void *ngx_http_isapi_next(void);
void ngx_http_isapi_handoff_take(ngx_http_isapi_handoff_t *h, int task_done,
    ngx_http_isapi_news_t *news);
int ngx_http_isapi_handoff_release(ngx_http_isapi_handoff_t *h,
    size_t freed);
int ngx_http_isapi_handoff_gone(ngx_http_isapi_handoff_t *h);
void ngx_http_isapi_handoff_unready(ngx_http_isapi_handoff_t *h);


#endif /* _NGX_HTTP_ISAPI_HANDOFF_H_INCLUDED_ */
