
/*
 * The hand-off between the extensions' threads and the worker's event loop:
 * one lock guards every field below and the ready queue of requests with
 * news; the event loop is woken by the caller when a function says so.
 */

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ngx_http_isapi_handoff.h"


struct ngx_http_isapi_handoff_s {
    void                      *owner;       /* set once, read-only */

    ngx_http_isapi_chunk_t    *out;
    ngx_http_isapi_chunk_t   **out_tail;
    ngx_http_isapi_chunk_t    *logs;
    ngx_http_isapi_chunk_t   **logs_tail;
    ngx_http_isapi_head_t     *head;
    size_t                     queued;      /* written, not yet sent */
    DWORD                      result;
    DWORD                      session_result;  /* HSE_REQ_DONE_WITH_SESSION's */
    pthread_cond_t             space;

    /* the asynchronous calls: the callback, and the operation outstanding */
    PFN_HSE_IO_COMPLETION      callback;
    void                      *context;
    unsigned char             *op_buffer;   /* a write: what is left */
    size_t                     op_len;      /* a write: left; a read: asked */
    size_t                     op_total;

    ngx_http_isapi_handoff_t  *ready_next;
    ngx_http_isapi_handoff_t **ready_prev;  /* NULL: not in the queue */

    unsigned                   head_called:1;
    unsigned                   raw:1;
    unsigned                   gone:1;
    unsigned                   returned:1;
    unsigned                   session_done:1;
    unsigned                   op:2;
    unsigned                   op_ready:1;    /* the event loop is to post it */
    unsigned                   op_waiting:1;  /* a write waits for space */
};


static pthread_mutex_t            ngx_http_isapi_lock
    = PTHREAD_MUTEX_INITIALIZER;
static ngx_http_isapi_handoff_t  *ngx_http_isapi_ready;
static ngx_http_isapi_handoff_t **ngx_http_isapi_ready_tail
    = &ngx_http_isapi_ready;


ngx_http_isapi_handoff_t *
ngx_http_isapi_handoff_create(void *owner)
{
    ngx_http_isapi_handoff_t  *h;

    h = calloc(1, sizeof(ngx_http_isapi_handoff_t));
    if (h == NULL) {
        return NULL;
    }

    if (pthread_cond_init(&h->space, NULL) != 0) {
        free(h);
        return NULL;
    }

    h->owner = owner;
    h->out_tail = &h->out;
    h->logs_tail = &h->logs;

    return h;
}


static void
ngx_http_isapi_free_chunks(ngx_http_isapi_chunk_t *chunk)
{
    ngx_http_isapi_chunk_t  *next;

    for ( /* void */ ; chunk; chunk = next) {
        next = chunk->next;
        free(chunk);
    }
}


/* Takes h off the ready queue; the caller holds the lock. */
static void
ngx_http_isapi_unlink(ngx_http_isapi_handoff_t *h)
{
    if (h->ready_prev == NULL) {
        return;
    }

    *h->ready_prev = h->ready_next;

    if (h->ready_next) {
        h->ready_next->ready_prev = h->ready_prev;

    } else {
        ngx_http_isapi_ready_tail = h->ready_prev;
    }

    h->ready_next = NULL;
    h->ready_prev = NULL;
}


void
ngx_http_isapi_handoff_destroy(ngx_http_isapi_handoff_t *h)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);
    ngx_http_isapi_unlink(h);
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    ngx_http_isapi_free_chunks(h->out);
    ngx_http_isapi_free_chunks(h->logs);
    free(h->head);
    pthread_cond_destroy(&h->space);
    free(h);
}


/* Puts h on the ready queue; the caller holds the lock. Returns whether the
 * event loop must be woken. */
static int
ngx_http_isapi_make_ready(ngx_http_isapi_handoff_t *h)
{
    int  wake;

    if (h->ready_prev) {
        return 0;
    }

    wake = (ngx_http_isapi_ready == NULL);

    h->ready_next = NULL;
    h->ready_prev = ngx_http_isapi_ready_tail;
    *ngx_http_isapi_ready_tail = h;
    ngx_http_isapi_ready_tail = &h->ready_next;

    return wake;
}


/* Queues a chunk of output; the caller holds the lock. */
static void
ngx_http_isapi_queue(ngx_http_isapi_handoff_t *h, ngx_http_isapi_chunk_t *chunk)
{
    if (!h->head_called) {
        h->raw = 1;
    }

    chunk->next = NULL;
    *h->out_tail = chunk;
    h->out_tail = &chunk->next;
}


DWORD
ngx_http_isapi_handoff_write(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_chunk_t *chunk, int wait, int (*stop)(void), int *wake)
{
    struct timespec  until;

    *wake = 0;

    pthread_mutex_lock(&ngx_http_isapi_lock);

    /* the timed wait notices a stop of the worker, which signals nobody */
    while (wait && h->queued > 0
           && h->queued + chunk->len > NGX_HTTP_ISAPI_QUEUE_MAX
           && !h->gone && !stop())
    {
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        pthread_cond_timedwait(&h->space, &ngx_http_isapi_lock, &until);
    }

    if (h->gone || stop()) {
        pthread_mutex_unlock(&ngx_http_isapi_lock);
        return ERROR_NETNAME_DELETED;
    }

    ngx_http_isapi_queue(h, chunk);
    h->queued += chunk->len;
    *wake = ngx_http_isapi_make_ready(h);

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return 0;
}


DWORD
ngx_http_isapi_handoff_head(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_head_t *head, int *wake)
{
    DWORD  error;

    *wake = 0;

    pthread_mutex_lock(&ngx_http_isapi_lock);

    if (h->gone) {
        error = ERROR_NETNAME_DELETED;

    } else if (h->head_called || h->raw) {
        error = ERROR_INVALID_PARAMETER;

    } else {
        error = 0;
        h->head_called = 1;
        h->head = head;
        *wake = ngx_http_isapi_make_ready(h);
    }

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return error;
}


void
ngx_http_isapi_handoff_log(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_chunk_t *text, int *wake)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);

    text->next = NULL;
    *h->logs_tail = text;
    h->logs_tail = &text->next;
    *wake = ngx_http_isapi_make_ready(h);

    pthread_mutex_unlock(&ngx_http_isapi_lock);
}


void
ngx_http_isapi_handoff_session_done(ngx_http_isapi_handoff_t *h,
    DWORD result, int *wake)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);

    h->session_done = 1;
    h->session_result = result;
    *wake = h->returned ? ngx_http_isapi_make_ready(h) : 0;

    pthread_mutex_unlock(&ngx_http_isapi_lock);
}


void
ngx_http_isapi_handoff_returned(ngx_http_isapi_handoff_t *h, DWORD result,
    int *wake)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);

    h->result = result;
    h->returned = 1;

    /* otherwise the thread pool's completion event brings the end */
    *wake = (result == HSE_STATUS_PENDING && h->session_done)
            ? ngx_http_isapi_make_ready(h) : 0;

    pthread_mutex_unlock(&ngx_http_isapi_lock);
}


void *
ngx_http_isapi_next(void)
{
    void                      *owner;
    ngx_http_isapi_handoff_t  *h;

    pthread_mutex_lock(&ngx_http_isapi_lock);

    h = ngx_http_isapi_ready;
    owner = NULL;

    if (h) {
        ngx_http_isapi_unlink(h);
        owner = h->owner;
    }

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return owner;
}


void
ngx_http_isapi_handoff_take(ngx_http_isapi_handoff_t *h, int task_done,
    ngx_http_isapi_news_t *news)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);

    news->head = h->head;
    h->head = NULL;
    news->chunks = h->out;
    h->out = NULL;
    h->out_tail = &h->out;
    news->logs = h->logs;
    h->logs = NULL;
    h->logs_tail = &h->logs;
    news->result = (h->result == HSE_STATUS_PENDING && h->session_done)
                   ? h->session_result : h->result;
    news->raw = h->raw;
    news->op = NGX_HTTP_ISAPI_OP_NONE;

    if (h->op_ready) {
        h->op_ready = 0;
        news->op = h->op;
        news->op_buffer = h->op_buffer;
        news->op_len = h->op_len;
    }

    news->finished = h->returned && task_done && h->op == NGX_HTTP_ISAPI_OP_NONE
                     && (h->result != HSE_STATUS_PENDING || h->session_done);

    pthread_mutex_unlock(&ngx_http_isapi_lock);
}


/* How much of a waiting asynchronous write the queue takes now: nothing
 * while less than a quarter of it is free, so that a slow client does not
 * get the write in slivers. The caller holds the lock. */
static size_t
ngx_http_isapi_room(ngx_http_isapi_handoff_t *h)
{
    size_t  room;

    room = (h->queued < NGX_HTTP_ISAPI_QUEUE_MAX)
           ? NGX_HTTP_ISAPI_QUEUE_MAX - h->queued : 0;

    if (room < h->op_len && room < NGX_HTTP_ISAPI_QUEUE_MAX / 4) {
        return 0;
    }

    return (room < h->op_len) ? room : h->op_len;
}


/* A write that waited for space goes on once there is some, or ends once
 * the client has gone: the event loop posts its task again. The caller
 * holds the lock. */
static int
ngx_http_isapi_resume(ngx_http_isapi_handoff_t *h)
{
    if (h->op != NGX_HTTP_ISAPI_OP_WRITE || !h->op_waiting
        || (!h->gone && ngx_http_isapi_room(h) == 0))
    {
        return NGX_HTTP_ISAPI_OP_NONE;
    }

    h->op_waiting = 0;

    return NGX_HTTP_ISAPI_OP_WRITE;
}


int
ngx_http_isapi_handoff_release(ngx_http_isapi_handoff_t *h, size_t freed)
{
    int  op;

    pthread_mutex_lock(&ngx_http_isapi_lock);
    h->queued -= freed;
    pthread_cond_signal(&h->space);
    op = ngx_http_isapi_resume(h);
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return op;
}


int
ngx_http_isapi_handoff_gone(ngx_http_isapi_handoff_t *h)
{
    int  op;

    pthread_mutex_lock(&ngx_http_isapi_lock);
    h->gone = 1;
    pthread_cond_signal(&h->space);
    op = ngx_http_isapi_resume(h);
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return op;
}


void
ngx_http_isapi_handoff_set_completion(ngx_http_isapi_handoff_t *h,
    PFN_HSE_IO_COMPLETION callback, void *context)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);
    h->callback = callback;
    h->context = context;
    pthread_mutex_unlock(&ngx_http_isapi_lock);
}


DWORD
ngx_http_isapi_handoff_start(ngx_http_isapi_handoff_t *h, int kind,
    void *buffer, size_t len, int *wake)
{
    DWORD  error;

    *wake = 0;

    pthread_mutex_lock(&ngx_http_isapi_lock);

    if (h->callback == NULL || h->op != NGX_HTTP_ISAPI_OP_NONE) {
        error = ERROR_INVALID_PARAMETER;

    } else {
        error = 0;
        h->op = kind;
        h->op_buffer = buffer;
        h->op_len = len;
        h->op_total = len;
        h->op_ready = 1;
        h->op_waiting = 0;
        *wake = ngx_http_isapi_make_ready(h);
    }

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return error;
}


int
ngx_http_isapi_handoff_connected(ngx_http_isapi_handoff_t *h)
{
    int  connected;

    pthread_mutex_lock(&ngx_http_isapi_lock);
    connected = !h->gone;
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return connected;
}


/* Ends the operation outstanding; the caller holds the lock. */
static void
ngx_http_isapi_end_op(ngx_http_isapi_handoff_t *h, DWORD bytes, DWORD error,
    ngx_http_isapi_completion_t *done)
{
    h->op = NGX_HTTP_ISAPI_OP_NONE;
    h->op_buffer = NULL;
    h->op_len = 0;

    done->callback = h->callback;
    done->context = h->context;
    done->bytes = bytes;
    done->error = error;
}


int
ngx_http_isapi_handoff_write_step(ngx_http_isapi_handoff_t *h,
    ngx_http_isapi_completion_t *done, int *wake)
{
    DWORD                    error;
    size_t                   n;
    unsigned char           *from;
    ngx_http_isapi_chunk_t  *chunk;

    *wake = 0;

    pthread_mutex_lock(&ngx_http_isapi_lock);

    for ( ;; ) {
        if (h->gone) {
            error = ERROR_NETNAME_DELETED;
            break;
        }

        if (h->op_len == 0) {
            error = 0;
            break;
        }

        n = ngx_http_isapi_room(h);
        if (n == 0) {
            h->op_waiting = 1;
            pthread_mutex_unlock(&ngx_http_isapi_lock);
            return 0;
        }

        /* the space is the write's from now on: copied without the lock */
        from = h->op_buffer;
        h->op_buffer += n;
        h->op_len -= n;
        h->queued += n;

        pthread_mutex_unlock(&ngx_http_isapi_lock);

        chunk = malloc(sizeof(ngx_http_isapi_chunk_t) + n);
        if (chunk != NULL) {
            memcpy(chunk->data, from, n);
            chunk->len = n;
            chunk->buf = NULL;
        }

        pthread_mutex_lock(&ngx_http_isapi_lock);

        if (chunk == NULL) {
            h->queued -= n;
            h->op_len += n;
            error = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }

        ngx_http_isapi_queue(h, chunk);
        *wake |= ngx_http_isapi_make_ready(h);
    }

    ngx_http_isapi_end_op(h, (DWORD) (h->op_total - h->op_len), error, done);

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    return 1;
}


void
ngx_http_isapi_handoff_end(ngx_http_isapi_handoff_t *h, DWORD bytes,
    DWORD error, ngx_http_isapi_completion_t *done)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);
    ngx_http_isapi_end_op(h, bytes, error, done);
    pthread_mutex_unlock(&ngx_http_isapi_lock);
}


void
ngx_http_isapi_handoff_unready(ngx_http_isapi_handoff_t *h)
{
    pthread_mutex_lock(&ngx_http_isapi_lock);
    ngx_http_isapi_unlink(h);
    pthread_mutex_unlock(&ngx_http_isapi_lock);
}
