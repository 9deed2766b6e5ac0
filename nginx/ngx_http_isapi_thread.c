
/*
 * The extension's thread: HttpExtensionProc and the callbacks it makes,
 * which touch only what the event loop prepared, and hand output, header
 * calls and log texts to the event loop through the hand-off; and the
 * tasks of the asynchronous operations, which end them on a thread of the
 * pool and call the extension's completion there.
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


void
ngx_http_isapi_run(void *data, ngx_log_t *log)
{
    int                    wake;
    ssize_t                n;
    DWORD                  result;
    ngx_http_isapi_ctx_t  *ctx = data;

    n = ngx_http_isapi_read_body(ctx, ctx->ahead, ctx->ahead_len);
    ctx->ecb.cbAvailable = (n > 0) ? (DWORD) n : 0;

    result = ctx->extension->http_extension_proc(&ctx->ecb);

    ngx_http_isapi_handoff_returned(ctx->handoff, result, &wake);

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


/* The operation's task: a write queues what fits and, once all of it is
 * queued (or the client has gone), ends; a read reads the body, which is
 * all there. The completion is called on this thread. */
void
ngx_http_isapi_op_run(void *data, ngx_log_t *log)
{
    int                           wake;
    ssize_t                       n;
    ngx_http_isapi_op_t          *op = data;
    ngx_http_isapi_ctx_t         *ctx = op->ctx;
    ngx_http_isapi_completion_t   done;

    wake = 0;

    if (op->kind == NGX_HTTP_ISAPI_OP_WRITE) {
        if (!ngx_http_isapi_handoff_write_step(ctx->handoff, &done, &wake)) {
            /* it waits for space; the event loop posts it again */
            if (wake) {
                ngx_http_isapi_wake();
            }

            return;
        }

    } else {
        n = ngx_http_isapi_read_body(ctx, op->buffer, op->len);
        ngx_http_isapi_handoff_end(ctx->handoff, (n > 0) ? (DWORD) n : 0,
                                   (n < 0) ? ERROR_INVALID_DATA : 0, &done);
    }

    if (wake) {
        ngx_http_isapi_wake();
    }

    if (done.callback) {
        done.callback(&ctx->ecb, done.context, done.bytes, done.error);
    }
}


/* Starts an asynchronous operation: its task is posted by the event loop,
 * and its completion comes on a thread of the pool, maybe before this
 * returns. */
static BOOL
ngx_http_isapi_start(ngx_http_isapi_ctx_t *ctx, int kind, void *buffer,
    size_t len)
{
    int    wake;
    DWORD  error;

    error = ngx_http_isapi_handoff_start(ctx->handoff, kind, buffer, len,
                                         &wake);
    if (error) {
        SetLastError(error);
        return FALSE;
    }

    if (wake) {
        ngx_http_isapi_wake();
    }

    return TRUE;
}


/* Whether nginx is stopping at once: a writer waiting for space stops. */
static int
ngx_http_isapi_stopping(void)
{
    return ngx_terminate != 0;
}


BOOL WINAPI
ngx_http_isapi_write_client(HCONN conn, LPVOID buffer, LPDWORD size,
    DWORD reserved)
{
    int                      wake, wait;
    DWORD                    error;
    u_char                  *p;
    size_t                   left, n;
    ngx_http_isapi_ctx_t    *ctx = conn;
    ngx_http_isapi_chunk_t  *chunk;

    if (ctx == NULL || size == NULL || (buffer == NULL && *size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    if (reserved & HSE_IO_ASYNC) {
        return ngx_http_isapi_start(ctx, NGX_HTTP_ISAPI_OP_WRITE, buffer,
                                    *size);
    }

    /* a writer on the event loop itself cannot wait for it */
    wait = !pthread_equal(pthread_self(), ngx_http_isapi_loop_thread);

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

        error = ngx_http_isapi_handoff_write(ctx->handoff, chunk, wait,
                                             ngx_http_isapi_stopping, &wake);
        if (error) {
            free(chunk);
            *size -= (DWORD) left;
            SetLastError(error);
            return FALSE;
        }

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
    int                     wake;
    DWORD                   error;
    u_char                 *p;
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

    error = ngx_http_isapi_handoff_head(ctx->handoff, head, &wake);
    if (error) {
        free(head);
        SetLastError(error);
        return FALSE;
    }

    if (wake) {
        ngx_http_isapi_wake();
    }

    return TRUE;
}


/* HSE_APPEND_LOG_PARAMETER: a copy of the text (at most
 * NGX_HTTP_ISAPI_LOG_TEXT_MAX bytes, control characters as spaces, so that
 * it stays one line) goes to the event loop, which logs it and keeps it for
 * $isapi_log_parameter. */
static BOOL
ngx_http_isapi_append_log(ngx_http_isapi_ctx_t *ctx, const char *text)
{
    int                      wake;
    size_t                   len, i;
    ngx_http_isapi_chunk_t  *chunk;

    len = ngx_strnlen((u_char *) text, NGX_HTTP_ISAPI_LOG_TEXT_MAX);

    chunk = malloc(sizeof(ngx_http_isapi_chunk_t) + len);
    if (chunk == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    for (i = 0; i < len; i++) {
        chunk->data[i] = ((u_char) text[i] < 0x20 || text[i] == 0x7f)
                         ? ' ' : (u_char) text[i];
    }

    chunk->len = len;
    chunk->buf = NULL;

    ngx_http_isapi_handoff_log(ctx->handoff, chunk, &wake);

    if (wake) {
        ngx_http_isapi_wake();
    }

    return TRUE;
}


BOOL WINAPI
ngx_http_isapi_server_support(HCONN conn, DWORD request, LPVOID buffer,
    LPDWORD size, LPDWORD type)
{
    int                       wake;
    ngx_http_isapi_ctx_t     *ctx = conn;
    HSE_SEND_HEADER_EX_INFO  *info;

    if (ctx == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    switch (request) {

    case HSE_REQ_SEND_RESPONSE_HEADER:
        return ngx_http_isapi_send_head(ctx, buffer,
                   buffer ? ngx_strlen(buffer) : 0, (const char *) type,
                   type ? ngx_strlen((const char *) type) : 0,
                   NGX_HTTP_ISAPI_KEEP_ASK);

    case HSE_REQ_SEND_RESPONSE_HEADER_EX:
        info = buffer;
        if (info == NULL) {
            break;
        }

        return ngx_http_isapi_send_head(ctx, info->pszStatus,
                   info->pszStatus ? info->cchStatus : 0, info->pszHeader,
                   info->pszHeader ? info->cchHeader : 0,
                   info->fKeepConn ? 1 : 0);

    case HSE_REQ_DONE_WITH_SESSION:
        /* lpvBuffer, when given, holds the session's result */
        ngx_http_isapi_handoff_session_done(ctx->handoff,
                                            buffer ? *(DWORD *) buffer
                                                   : HSE_STATUS_SUCCESS,
                                            &wake);

        if (wake) {
            ngx_http_isapi_wake();
        }

        return TRUE;

    case HSE_APPEND_LOG_PARAMETER:
        if (buffer == NULL) {
            break;
        }

        return ngx_http_isapi_append_log(ctx, buffer);

    case HSE_REQ_IO_COMPLETION:
        /* the callback in lpvBuffer, its context in lpdwDataType */
        ngx_http_isapi_handoff_set_completion(ctx->handoff,
                                              (PFN_HSE_IO_COMPLETION) buffer,
                                              type);
        return TRUE;

    case HSE_REQ_ASYNC_READ_CLIENT:
        if (buffer == NULL || size == NULL) {
            break;
        }

        return ngx_http_isapi_start(ctx, NGX_HTTP_ISAPI_OP_READ, buffer,
                                    *size);

    case HSE_REQ_IS_CONNECTED:
        if (buffer == NULL) {
            break;
        }

        *(BOOL *) buffer = ngx_http_isapi_handoff_connected(ctx->handoff)
                           ? TRUE : FALSE;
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
