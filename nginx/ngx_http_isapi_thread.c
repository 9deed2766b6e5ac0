
/*
 * The extension's thread: HttpExtensionProc and the callbacks it makes,
 * which touch only what the event loop prepared, and hand output and header
 * calls to the event loop under the lock.
 */

#include "ngx_http_isapi.h"


/* Copies up to len further body bytes; 0 at the end of the body. */
static ssize_t
ngx_http_isapi_read_body(ngx_http_isapi_ctx_t *ctx, u_char *dest, size_t len)
{
    size_t                   got, n;
    ssize_t                  r;
    ngx_http_isapi_piece_t  *piece;

    got = 0;

    /* The position (piece and piece_offset) stays in ctx, so the read-ahead and later client reads
       continue one another. With pieces of 10 and 20 bytes and len 16, the first pass copies 10
       and moves on, the second copies 6 and leaves piece_offset at 6. */
    while (got < len && ctx->piece < ctx->npieces) {
        piece = &ctx->pieces[ctx->piece];
        n = piece->len - ctx->piece_offset;
        if (n > len - got) {
            n = len - got;
        }

        /* A piece with pos lies in memory; otherwise its bytes are in fd, starting at the piece's
           offset. */
        if (piece->pos) {
            ngx_memcpy(dest + got, piece->pos + ctx->piece_offset, n);

        } else {
            r = pread(piece->fd, dest + got, n,
                      piece->offset + (off_t) ctx->piece_offset);
            if (r < 0 && ngx_errno == NGX_EINTR) {
                continue;
            }

            /* A file that ends before the piece's length counts as a failure too: r == 0 would
               make no progress and the loop would never end. */
            if (r <= 0) {
                return -1;
            }

            /* pread may return less than asked; counting only what came makes the next pass fetch
               the rest. */
            n = (size_t) r;
        }

        got += n;
        ctx->piece_offset += n;

        if (ctx->piece_offset == piece->len) {
            ctx->piece++;
            ctx->piece_offset = 0;
        }
    }

    return (ssize_t) got;
}


/* Puts ctx on the ready queue; the caller holds the lock. Returns whether
 * the event loop must be woken. */
ngx_uint_t
ngx_http_isapi_make_ready(ngx_http_isapi_ctx_t *ctx)
{
    ngx_uint_t  wake;

    /* One entry is enough, since ngx_http_isapi_process takes the header call and the whole output
       list at once. */
    if (ctx->in_ready) {
        return 0;
    }

    /* Tested before the insert: a non-empty queue means a wake-up is already due or the event loop
       is still draining, and it stops only when it finds the queue empty under this same lock. */
    wake = ngx_queue_empty(&ngx_http_isapi_ready);
    ngx_queue_insert_tail(&ngx_http_isapi_ready, &ctx->ready);
    ctx->in_ready = 1;

    return wake;
}


/* Adds one to the eventfd's count, which brings the event loop to ngx_http_isapi_notified.
   Wake-ups that pile up merge into one read, which loses nothing because the work itself is on the
   ready queue. Callers release the lock first, as the event loop takes it next. */
void
ngx_http_isapi_wake(void)
{
    uint64_t  one = 1;

    while (write(ngx_http_isapi_notify_conn->fd, &one, sizeof(one)) < 0
           && ngx_errno == NGX_EINTR)
    {
        /* again */
    }
}


/* Runs one request on the pool thread: fills the read-ahead buffer, calls the extension and
   publishes its result. Returning does not end the request; ngx_http_isapi_process finishes it
   once returned and task_done are set and, for a pending result, session_done as well. */
void
ngx_http_isapi_run(void *data, ngx_log_t *log)
{
    ssize_t                n;
    DWORD                  result;
    ngx_uint_t             wake;
    ngx_http_isapi_ctx_t  *ctx = data;

    n = ngx_http_isapi_read_body(ctx, ctx->ahead, ctx->ahead_len);
    /* A failed read does not stop the call; the extension just starts with no bytes available. */
    ctx->ecb.cbAvailable = (n > 0) ? (DWORD) n : 0;

    result = ctx->extension->http_extension_proc(&ctx->ecb);

    pthread_mutex_lock(&ngx_http_isapi_lock);
    ctx->result = result;
    ctx->returned = 1;
    /* The session may have been ended before returned was set, in which case that call queued
       nothing, so it is done here. */
    wake = (result == HSE_STATUS_PENDING && ctx->session_done)
           ? ngx_http_isapi_make_ready(ctx) : 0;
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    if (wake) {
        ngx_http_isapi_wake();
    }
}


/* Looks the name up in the index built beforehand, so it needs no lock. On success *size counts
   the terminating zero. */
BOOL WINAPI
ngx_http_isapi_get_server_variable(HCONN conn, LPSTR name, LPVOID buffer,
    LPDWORD size)
{
    ngx_http_isapi_var_t  *v;
    ngx_http_isapi_ctx_t  *ctx = conn;

    if (ctx == NULL || name == NULL || size == NULL
        || (buffer == NULL && *size > 0))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    v = *ngx_http_isapi_var_slot(ctx->index, ctx->index_mask, (u_char *) name);

    if (v == NULL) {
        SetLastError(ERROR_INVALID_INDEX);
        return FALSE;
    }

    /* A value of 9 bytes needs 10: with *size at 9 the call fails and sets *size to 10. A NULL
       buffer comes with size 0 and so always ends here, before the copy. */
    if (*size < v->value.len + 1) {
        *size = (DWORD) (v->value.len + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }

    ngx_memcpy(buffer, v->value.data, v->value.len + 1);
    *size = (DWORD) (v->value.len + 1);
    return TRUE;
}


/* Whether the writer must stop: the client has gone or nginx is stopping
 * at once. The caller holds the lock. */
static ngx_uint_t
ngx_http_isapi_writer_stops(ngx_http_isapi_ctx_t *ctx)
{
    /* Stored in gone so that later writes and header calls fail as well. */
    if (ngx_terminate) {
        ctx->gone = 1;
    }

    return ctx->gone;
}


/* Copies the data into chunks of at most NGX_HTTP_ISAPI_QUEUE_MAX bytes and queues them for the
   event loop, blocking while the queue is full. Success means queued, not sent, and the caller may
   reuse its buffer. On failure *size is reduced to the bytes queued before it. */
BOOL WINAPI
ngx_http_isapi_write_client(HCONN conn, LPVOID buffer, LPDWORD size,
    DWORD reserved)
{
    u_char                  *p;
    size_t                   left, n;
    ngx_uint_t               wake;
    struct timespec          until;
    ngx_http_isapi_ctx_t    *ctx = conn;
    ngx_http_isapi_chunk_t  *chunk;

    if (ctx == NULL || size == NULL || (buffer == NULL && *size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    p = buffer;
    left = *size;

    while (left > 0) {
        n = (left < NGX_HTTP_ISAPI_QUEUE_MAX) ? left : NGX_HTTP_ISAPI_QUEUE_MAX;

        chunk = malloc(sizeof(ngx_http_isapi_chunk_t) + n);
        if (chunk == NULL) {
            *size -= (DWORD) left;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }

        ngx_memcpy(chunk->data, p, n);
        chunk->len = n;
        chunk->next = NULL;
        chunk->buf = NULL;

        pthread_mutex_lock(&ngx_http_isapi_lock);

        /* Bytes count as queued until nginx has sent them and ngx_http_isapi_release subtracts
           them. With 100 bytes of room left, a chunk of 300 waits until at least 200 more are
           freed. */
        while (ctx->queued > 0 && ctx->queued + n > NGX_HTTP_ISAPI_QUEUE_MAX
               && !ngx_http_isapi_writer_stops(ctx))
        {
            /* The deadline is absolute. Waking every second lets the loop notice ngx_terminate,
               which does not signal the condition. */
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 1;
            pthread_cond_timedwait(&ctx->space, &ngx_http_isapi_lock, &until);
        }

        if (ngx_http_isapi_writer_stops(ctx)) {
            pthread_mutex_unlock(&ngx_http_isapi_lock);
            free(chunk);
            *size -= (DWORD) left;
            SetLastError(ERROR_NETNAME_DELETED);
            return FALSE;
        }

        /* Output before any header call means the extension writes the reply head itself; from
           then on ngx_http_isapi_send_head refuses. */
        if (!ctx->head_called) {
            ctx->raw = 1;
        }

        *ctx->out_tail = chunk;
        /* The chunk now belongs to the event loop, which may free it as soon as the lock is
           released. */
        ctx->out_tail = &chunk->next;
        ctx->queued += n;
        wake = ngx_http_isapi_make_ready(ctx);

        pthread_mutex_unlock(&ngx_http_isapi_lock);

        if (wake) {
            ngx_http_isapi_wake();
        }

        p += n;
        left -= n;
    }

    return TRUE;
}


/* Continues the body where the read-ahead or the previous call stopped. It returns fewer bytes
   than asked only at the end of the body, and TRUE with *size 0 once nothing is left. */
BOOL WINAPI
ngx_http_isapi_read_client(HCONN conn, LPVOID buffer, LPDWORD size)
{
    ssize_t                n;
    ngx_http_isapi_ctx_t  *ctx = conn;

    if (ctx == NULL || size == NULL || (buffer == NULL && *size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    n = ngx_http_isapi_read_body(ctx, buffer, *size);
    if (n < 0) {
        *size = 0;
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }

    *size = (DWORD) n;
    return TRUE;
}


/* Copies a header call for the event loop. */
static BOOL
ngx_http_isapi_send_head(ngx_http_isapi_ctx_t *ctx, const char *status,
    size_t status_len, const char *headers, size_t headers_len,
    ngx_uint_t keep)
{
    u_char                 *p;
    ngx_uint_t              wake;
    ngx_http_isapi_head_t  *head;

    if (status == NULL) {
        status = "200 OK";
        status_len = 6;
    }

    if (headers == NULL) {
        headers = "";
        headers_len = 0;
    }

    /* a status line of its own would let the extension write any head */
    if (ngx_strlchr((u_char *) status, (u_char *) status + status_len, CR)
        || ngx_strlchr((u_char *) status, (u_char *) status + status_len, LF))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    /* One block holds the struct and both texts, so the event loop releases everything with a
       single free. The texts carry lengths and no terminating zero. */
    head = malloc(sizeof(ngx_http_isapi_head_t) + status_len + headers_len);
    if (head == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    p = (u_char *) (head + 1);
    head->status.data = p;
    head->status.len = status_len;
    p = ngx_cpymem(p, status, status_len);
    head->headers.data = p;
    head->headers.len = headers_len;
    ngx_memcpy(p, headers, headers_len);
    head->keep = keep;

    pthread_mutex_lock(&ngx_http_isapi_lock);

    /* A reply takes one header call, and it must come before the first write. */
    if (ctx->head_called || ctx->raw || ctx->gone) {
        pthread_mutex_unlock(&ngx_http_isapi_lock);
        free(head);
        SetLastError(ctx->gone ? ERROR_NETNAME_DELETED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    /* Stays set after the event loop has taken ctx->head, so later writes count as body and not as
       raw output. */
    ctx->head_called = 1;
    ctx->head = head;
    wake = ngx_http_isapi_make_ready(ctx);

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    if (wake) {
        ngx_http_isapi_wake();
    }

    return TRUE;
}


BOOL WINAPI
ngx_http_isapi_server_support(HCONN conn, DWORD request, LPVOID buffer,
    LPDWORD size, LPDWORD type)
{
    ngx_uint_t                wake;
    ngx_http_isapi_ctx_t     *ctx = conn;
    HSE_SEND_HEADER_EX_INFO  *info;

    if (ctx == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    switch (request) {

    case HSE_REQ_SEND_RESPONSE_HEADER:
        /* For this request type carries the header text, and both strings must end in a zero
           because they are measured here. */
        return ngx_http_isapi_send_head(ctx, buffer,
                   buffer ? ngx_strlen(buffer) : 0, (const char *) type,
                   type ? ngx_strlen((const char *) type) : 0,
                   NGX_HTTP_ISAPI_KEEP_ASK);

    case HSE_REQ_SEND_RESPONSE_HEADER_EX:
        info = buffer;
        if (info == NULL) {
            break;
        }

        /* Lengths come from the struct. A keep of 0 turns keep-alive off; 1 still depends on the
           checks in ngx_http_isapi_finish. */
        return ngx_http_isapi_send_head(ctx, info->pszStatus,
                   info->pszStatus ? info->cchStatus : 0, info->pszHeader,
                   info->pszHeader ? info->cchHeader : 0,
                   info->fKeepConn ? 1 : 0);

    case HSE_REQ_DONE_WITH_SESSION:
        pthread_mutex_lock(&ngx_http_isapi_lock);
        ctx->session_done = 1;
        /* Before HttpExtensionProc has returned, only the flag is set and ngx_http_isapi_run does
           the queueing. After the unlock the event loop may finish the request, so only the local
           wake is used from there. */
        wake = ctx->returned ? ngx_http_isapi_make_ready(ctx) : 0;
        pthread_mutex_unlock(&ngx_http_isapi_lock);

        if (wake) {
            ngx_http_isapi_wake();
        }

        return TRUE;

    case HSE_REQ_IS_KEEP_CONN:
        if (buffer == NULL) {
            break;
        }

        *(BOOL *) buffer = ctx->keep_conn;
        return TRUE;

    default:
        break;
    }

    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
