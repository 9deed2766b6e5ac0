
/*
 * The event loop's side of a request: the header calls and the output the
 * extension queued become nginx's status, headers and body, with
 * backpressure on the writer; the asynchronous operations go to the thread
 * pool as tasks; and the request ends when the extension is done.
 */

#include "ngx_http_isapi.h"


static void ngx_http_isapi_post_op(ngx_http_isapi_ctx_t *ctx, int kind,
    void *buffer, size_t len);
static void ngx_http_isapi_stop_writer(ngx_http_isapi_ctx_t *ctx);


void
ngx_http_isapi_task_done(ngx_event_t *ev)
{
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx = ev->data;

    c = ctx->request->connection;
    ctx->task_done = 1;

    ngx_http_isapi_process(ctx);
    ngx_http_run_posted_requests(c);
}


void
ngx_http_isapi_notified(ngx_event_t *ev)
{
    uint64_t               count;
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx;

    /* one read takes the eventfd's whole count and resets it */
    while (read(ngx_http_isapi_notify_conn->fd, &count, sizeof(count)) < 0
           && ngx_errno == NGX_EINTR)
    {
        /* again */
    }

    while ((ctx = ngx_http_isapi_next()) != NULL) {
        c = ctx->request->connection;
        ngx_http_isapi_process(ctx);
        ngx_http_run_posted_requests(c);
    }
}


void
ngx_http_isapi_alive(ngx_event_t *ev)
{
    ngx_add_timer(ev, 3600000);
}


/* An operation's task has run on the pool; with none left, the request may
 * end. */
static void
ngx_http_isapi_op_done(ngx_event_t *ev)
{
    ngx_connection_t      *c;
    ngx_thread_task_t     *task = ev->data;
    ngx_http_isapi_op_t   *op = task->ctx;
    ngx_http_isapi_ctx_t  *ctx = op->ctx;

    c = ctx->request->connection;
    ctx->ops--;
    ngx_free(task);

    ngx_http_isapi_process(ctx);
    ngx_http_run_posted_requests(c);
}


static void
ngx_http_isapi_op_retry(ngx_event_t *ev)
{
    ngx_thread_task_t          *task = ev->data;
    ngx_http_isapi_op_t        *op = task->ctx;
    ngx_http_isapi_loc_conf_t  *ilcf;

    ilcf = ngx_http_get_module_loc_conf(op->ctx->request,
                                        ngx_http_isapi_module);

    if (ngx_thread_task_post(ilcf->thread_pool, task) != NGX_OK) {
        ngx_add_timer(ev, 10);
    }
}


/* Posts the task that runs an asynchronous operation, and so calls the
 * extension's completion, on a thread of the pool; while the pool's queue
 * is full, it tries again every 10 ms. */
static void
ngx_http_isapi_post_op(ngx_http_isapi_ctx_t *ctx, int kind, void *buffer,
    size_t len)
{
    ngx_log_t                  *log = ctx->request->connection->log;
    ngx_thread_task_t          *task;
    ngx_http_isapi_op_t        *op;
    ngx_http_isapi_loc_conf_t  *ilcf;

    task = ngx_calloc(sizeof(ngx_thread_task_t) + sizeof(ngx_http_isapi_op_t),
                      log);
    if (task == NULL) {
        /* the operation never ends: nothing more reaches the client */
        ngx_http_isapi_stop_writer(ctx);
        return;
    }

    op = (ngx_http_isapi_op_t *) (task + 1);
    op->ctx = ctx;
    op->kind = kind;
    op->buffer = buffer;
    op->len = len;

    task->ctx = op;
    task->handler = ngx_http_isapi_op_run;
    task->event.handler = ngx_http_isapi_op_done;
    task->event.data = task;

    ctx->ops++;

    ilcf = ngx_http_get_module_loc_conf(ctx->request, ngx_http_isapi_module);

    if (ngx_thread_task_post(ilcf->thread_pool, task) != NGX_OK) {
        op->retry.handler = ngx_http_isapi_op_retry;
        op->retry.data = task;
        op->retry.log = log;
        ngx_add_timer(&op->retry, 10);
    }
}


/* Frees the chunks nginx has sent and lets a waiting writer go on. */
static void
ngx_http_isapi_release(ngx_http_isapi_ctx_t *ctx)
{
    int                      op;
    size_t                   freed;
    ngx_http_isapi_chunk_t  *chunk;

    freed = 0;

    while (ctx->sent && ngx_buf_size(ctx->sent->buf) == 0) {
        chunk = ctx->sent;
        ctx->sent = chunk->next;
        freed += chunk->len;
        free(chunk);
    }

    if (ctx->sent == NULL) {
        ctx->sent_tail = &ctx->sent;
    }

    if (freed) {
        op = ngx_http_isapi_handoff_release(ctx->handoff, freed);
        if (op != NGX_HTTP_ISAPI_OP_NONE) {
            ngx_http_isapi_post_op(ctx, op, NULL, 0);
        }
    }
}


/* Nothing more reaches the client: the writer's next WriteClient fails and
 * what nginx has not sent is dropped. */
static void
ngx_http_isapi_stop_writer(ngx_http_isapi_ctx_t *ctx)
{
    int                      op;
    ngx_http_isapi_chunk_t  *chunk;

    if (!ctx->gone) {
        ctx->gone = 1;

        /* a write that waits for space ends with the error */
        op = ngx_http_isapi_handoff_gone(ctx->handoff);
        if (op != NGX_HTTP_ISAPI_OP_NONE) {
            ngx_http_isapi_post_op(ctx, op, NULL, 0);
        }
    }

    while (ctx->sent) {
        chunk = ctx->sent;
        ctx->sent = chunk->next;
        chunk->buf->pos = chunk->buf->last;
        free(chunk);
    }

    ctx->sent_tail = &ctx->sent;
}


static void
ngx_http_isapi_client_gone(ngx_http_isapi_ctx_t *ctx)
{
    ngx_connection_t  *c = ctx->request->connection;

    if (!ctx->gone) {
        ngx_log_error(NGX_LOG_INFO, c->log, 0,
                      "ISAPI extension's client went away mid-reply%s",
                      c->timedout ? " (it stopped reading)" : "");
    }

    ngx_http_isapi_stop_writer(ctx);
}


/* The reply is refused for reason; what the extension writes from now on
 * goes nowhere, and the client gets a 502 if nothing has been sent, else a
 * connection closed before the reply's end. */
static void
ngx_http_isapi_refuse(ngx_http_isapi_ctx_t *ctx, const char *reason)
{
    ngx_http_request_t  *r = ctx->request;

    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                  "ISAPI extension's reply refused: %s", reason);

    ctx->bad_reply = 1;

    if (!ctx->output) {
        /* nothing of the extension's head goes out with nginx's 502 */
        r->headers_out.headers.part.nelts = 0;
        r->headers_out.headers.part.next = NULL;
        r->headers_out.headers.last = &r->headers_out.headers.part;
        r->headers_out.status = 0;
        r->headers_out.status_line.len = 0;
        r->headers_out.content_length_n = -1;
        r->headers_out.content_type.len = 0;
        r->headers_out.content_type_len = 0;
        r->headers_out.date = NULL;
        r->headers_out.server = NULL;
        r->header_only = 0;
        ctx->head_status = 0;
    }

    ngx_http_isapi_stop_writer(ctx);
}


/* Adds a response header; Content-Length and Content-Type go where nginx
 * keeps them, hop-by-hop headers are nginx's own business. Returns NULL, or
 * why the head is refused. The framing follows RFC 9112: lengths that
 * differ are refused, equal ones count once; a chunked transfer coding
 * frames the body (ngx_http_isapi_head_done drops the length) and any other
 * coding is refused, as nginx's upstream module does. */
static const char *
ngx_http_isapi_add_header(ngx_http_isapi_ctx_t *ctx, ngx_str_t *key,
    ngx_str_t *value, ngx_uint_t whole_reply)
{
    off_t                n;
    ngx_table_elt_t     *h;
    ngx_http_request_t  *r = ctx->request;

#define ngx_http_isapi_is(name)                                               \
    (key->len == sizeof(name) - 1                                             \
     && ngx_strncasecmp(key->data, (u_char *) name, sizeof(name) - 1) == 0)

    if (ngx_http_isapi_is("Content-Length")) {
        n = ngx_atoof(value->data, value->len);
        if (n < 0) {
            return "invalid Content-Length";
        }

        if (r->headers_out.content_length_n >= 0
            && r->headers_out.content_length_n != n)
        {
            return "Content-Length values that differ";
        }

        r->headers_out.content_length_n = n;
        return NULL;
    }

    if (ngx_http_isapi_is("Transfer-Encoding")) {
        if (ctx->dechunk) {
            return "repeated Transfer-Encoding";
        }

        if (value->len != sizeof("chunked") - 1
            || ngx_strncasecmp(value->data, (u_char *) "chunked",
                               sizeof("chunked") - 1) != 0)
        {
            return "a Transfer-Encoding other than chunked";
        }

        ctx->dechunk = 1;
        return NULL;
    }

    if (ngx_http_isapi_is("Content-Type")) {
        r->headers_out.content_type = *value;
        r->headers_out.content_type_len = value->len;
        return NULL;
    }

    if (ngx_http_isapi_is("Connection") || ngx_http_isapi_is("Keep-Alive")
        || ngx_http_isapi_is("Proxy-Connection") || ngx_http_isapi_is("Upgrade"))
    {
        return NULL;
    }

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return "no memory";
    }

    h->hash = 1;
    h->key = *key;
    h->value = *value;

    /* a whole reply brings its own Date and Server */
    if (whole_reply && ngx_http_isapi_is("Date")) {
        r->headers_out.date = h;

    } else if (whole_reply && ngx_http_isapi_is("Server")) {
        r->headers_out.server = h;
    }

#undef ngx_http_isapi_is

    return NULL;
}


/* Parses header lines from b->pos on with nginx's parser, into the response
 * headers; the parser's state lives in r, so the head may come in pieces
 * (the bytes must stay where they are: nothing is copied). Returns NULL at
 * the head's end, "" when more must come, or why the head is refused. */
static const char *
ngx_http_isapi_parse_headers(ngx_http_isapi_ctx_t *ctx, ngx_buf_t *b,
    ngx_uint_t whole_reply)
{
    ngx_int_t            rc;
    ngx_str_t            key, value;
    const char          *reason;
    ngx_http_request_t  *r = ctx->request;

    for ( ;; ) {
        rc = ngx_http_parse_header_line(r, b, 1);

        if (rc == NGX_OK) {
            if (r->invalid_header) {
                return "an invalid header name";
            }

            key.data = r->header_name_start;
            key.len = r->header_name_end - r->header_name_start;
            value.data = r->header_start;
            value.len = r->header_end - r->header_start;

            reason = ngx_http_isapi_add_header(ctx, &key, &value, whole_reply);
            if (reason) {
                return reason;
            }

            continue;
        }

        if (rc == NGX_HTTP_PARSE_HEADER_DONE) {
            if (ctx->dechunk) {
                /* the transfer coding frames the body, not the length */
                r->headers_out.content_length_n = -1;
            }

            return NULL;
        }

        if (rc == NGX_AGAIN) {
            return "";
        }

        return "an invalid header line";
    }
}


/* A header call: the status ("200 OK") and header lines become nginx's
 * status line and headers, read by nginx's parsers as the line
 * "HTTP/1.1 <status>" and a head. Returns NULL, or why it is refused. */
static const char *
ngx_http_isapi_send_header(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_head_t *head)
{
    u_char              *p, *text;
    size_t               len;
    ngx_buf_t            b;
    ngx_int_t            rc;
    const char          *reason;
    ngx_http_status_t    status;
    ngx_http_request_t  *r = ctx->request;

    /* copied into the pool: nginx refers to the bytes until it is done; the
     * header text gets the line ends it lacks, so that its last line counts
     * and the head ends */
    len = sizeof("HTTP/1.1 ") - 1 + head->status.len + 2
          + head->headers.len + 4;

    text = ngx_pnalloc(r->pool, len);
    if (text == NULL) {
        return "no memory";
    }

    p = ngx_cpymem(text, "HTTP/1.1 ", sizeof("HTTP/1.1 ") - 1);
    p = ngx_cpymem(p, head->status.data, head->status.len);
    *p++ = CR; *p++ = LF;
    p = ngx_cpymem(p, head->headers.data, head->headers.len);

    if (head->headers.len && p[-1] != LF) {
        *p++ = CR; *p++ = LF;
    }

    if (!(p - text >= 2 && p[-1] == LF && p[-2] == LF)
        && !(p - text >= 3 && p[-1] == LF && p[-2] == CR && p[-3] == LF))
    {
        *p++ = CR; *p++ = LF;
    }

    ngx_memzero(&b, sizeof(ngx_buf_t));
    b.pos = text;
    b.last = p;

    ngx_memzero(&status, sizeof(ngx_http_status_t));
    r->state = 0;

    rc = ngx_http_parse_status_line(r, &b, &status);
    if (rc != NGX_OK || status.code < 100) {
        return "an invalid status";
    }

    r->headers_out.status = status.code;
    r->headers_out.status_line.data = status.start;
    r->headers_out.status_line.len = status.end - status.start;
    ctx->head_status = status.code;

    /* nginx decides this from the code only when it writes its own status
     * line */
    if (status.code < 200 || status.code == NGX_HTTP_NO_CONTENT
        || status.code == NGX_HTTP_NOT_MODIFIED)
    {
        r->header_only = 1;
    }

    r->state = 0;

    reason = ngx_http_isapi_parse_headers(ctx, &b, 0);
    if (reason) {
        return *reason ? reason : "an invalid header line";
    }

    ctx->keep = head->keep;
    if (head->keep == 0) {
        r->keepalive = 0;
    }

    return NULL;
}


/* Raw output to an HTTP/2 client: gathers the reply head and parses it with
 * nginx's parsers as it comes. *body is where the body begins in chunk (its
 * length while the head goes on). Returns NULL once the head is complete,
 * "" before, or why it is refused. */
static const char *
ngx_http_isapi_raw_head(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_chunk_t *chunk, size_t *body)
{
    size_t               n, start;
    ngx_buf_t            b;
    ngx_int_t            rc;
    const char          *reason;
    ngx_http_request_t  *r = ctx->request;

    if (ctx->raw_head == NULL) {
        ctx->raw_head = ngx_pnalloc(r->pool, NGX_HTTP_ISAPI_HEAD_MAX);
        if (ctx->raw_head == NULL) {
            return "no memory";
        }

        ngx_memzero(&ctx->raw_status, sizeof(ngx_http_status_t));
        r->state = 0;
    }

    start = ctx->raw_head_len;
    n = NGX_HTTP_ISAPI_HEAD_MAX - start;
    if (n > chunk->len) {
        n = chunk->len;
    }

    ngx_memcpy(ctx->raw_head + start, chunk->data, n);
    ctx->raw_head_len += n;

    ngx_memzero(&b, sizeof(ngx_buf_t));
    b.pos = ctx->raw_head + ctx->raw_parsed;
    b.last = ctx->raw_head + ctx->raw_head_len;

    reason = "";

    if (!ctx->raw_status_done) {
        rc = ngx_http_parse_status_line(r, &b, &ctx->raw_status);

        if (rc == NGX_OK && ctx->raw_status.code >= 100) {
            ctx->raw_status_done = 1;
            r->headers_out.status = ctx->raw_status.code;
            ctx->head_status = ctx->raw_status.code;
            r->state = 0;

        } else if (rc != NGX_AGAIN) {
            return "no HTTP status line";
        }
    }

    if (ctx->raw_status_done) {
        reason = ngx_http_isapi_parse_headers(ctx, &b, 1);
    }

    ctx->raw_parsed = b.pos - ctx->raw_head;

    if (reason && *reason == '\0') {
        *body = chunk->len;
        return (ctx->raw_head_len == NGX_HTTP_ISAPI_HEAD_MAX)
               ? "a head longer than 64 KiB" : "";
    }

    *body = ctx->raw_parsed - start;

    return reason;
}


/* A body in chunked coding: the data of its chunks within b become buffers
 * on *ll, and b is used up. The last buffer made from a chunk is the one
 * whose sending frees it. Bytes after the last chunk are dropped. Returns
 * NGX_ERROR for a malformed chunk. */
static ngx_int_t
ngx_http_isapi_dechunk(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_chunk_t *chunk, ngx_buf_t *b, ngx_chain_t ***ll)
{
    off_t                n;
    ngx_int_t            rc;
    ngx_buf_t           *piece;
    ngx_chain_t         *cl;
    ngx_http_request_t  *r = ctx->request;

    while (b->pos < b->last && !ctx->dechunked) {
        rc = ngx_http_parse_chunked(r, b, &ctx->chunked);

        if (rc == NGX_OK) {
            n = ngx_min(ctx->chunked.size, b->last - b->pos);
            if (n == 0) {
                break;
            }

            piece = ngx_calloc_buf(r->pool);
            cl = ngx_alloc_chain_link(r->pool);
            if (piece == NULL || cl == NULL) {
                return NGX_ERROR;
            }

            piece->temporary = 1;
            piece->start = b->pos;
            piece->pos = b->pos;
            piece->last = b->pos + n;
            piece->end = piece->last;

            b->pos += n;
            ctx->chunked.size -= n;
            ctx->body_bytes += n;
            chunk->buf = piece;

            cl->buf = piece;
            cl->next = NULL;
            **ll = cl;
            *ll = &cl->next;
            continue;
        }

        if (rc == NGX_DONE) {
            ctx->dechunked = 1;
            break;
        }

        if (rc == NGX_AGAIN) {
            break;
        }

        return NGX_ERROR;
    }

    b->pos = b->last;

    return NGX_OK;
}


/* Hands the chunks to nginx. Returns NGX_DECLINED once the reply is
 * refused (raw output to HTTP/2 that is no HTTP reply, a malformed chunk). */
static ngx_int_t
ngx_http_isapi_send_chunks(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_chunk_t *chunks)
{
    size_t                   skip;
    ngx_int_t                rc;
    ngx_buf_t               *b;
    const char              *reason, *refused;
    ngx_chain_t             *out, **ll, *cl;
    ngx_http_request_t      *r = ctx->request;
    ngx_http_isapi_chunk_t  *chunk, *next;

    out = NULL;
    ll = &out;
    rc = NGX_OK;
    refused = NULL;

    for (chunk = chunks; chunk; chunk = next) {
        next = chunk->next;
        chunk->next = NULL;

        /* every chunk goes on the sent list, to be freed from there */

        b = ngx_calloc_buf(r->pool);
        cl = ngx_alloc_chain_link(r->pool);
        if (b == NULL || cl == NULL) {
            free(chunk);
            rc = NGX_ERROR;
            continue;
        }

        b->temporary = 1;
        b->start = chunk->data;
        b->end = chunk->data + chunk->len;
        b->pos = b->start;
        b->last = b->end;
        chunk->buf = b;

        *ctx->sent_tail = chunk;
        ctx->sent_tail = &chunk->next;

        if (rc != NGX_OK) {
            b->pos = b->last;
            continue;
        }

        if (!ctx->output) {

            if (ctx->parse_raw) {
                skip = 0;
                reason = ngx_http_isapi_raw_head(ctx, chunk, &skip);
                b->pos += skip;

                if (reason && *reason == '\0') {
                    continue;
                }

                if (reason) {
                    b->pos = b->last;
                    refused = reason;
                    rc = NGX_DECLINED;
                    continue;
                }

                ctx->output = 1;
                rc = ngx_http_send_header(r);
                if (rc == NGX_ERROR || rc > NGX_OK) {
                    b->pos = b->last;
                    rc = NGX_ERROR;
                    continue;
                }

                rc = NGX_OK;

            } else {
                /* raw bytes to an HTTP/1.x client, as they are */
                ctx->output = 1;
                r->header_sent = 1;
                r->keepalive = 0;
            }
        }

        if (ctx->dechunk && !r->header_only) {
            if (ngx_http_isapi_dechunk(ctx, chunk, b, &ll) != NGX_OK) {
                refused = "a malformed chunk";
                rc = NGX_DECLINED;
            }

            continue;
        }

        /* bytes after a head that has no body count too: they keep the
         * connection from being kept */
        if (ctx->head_status && !ctx->raw) {
            ctx->body_bytes += b->last - b->pos;
        }

        if (b->pos == b->last || r->header_only) {
            b->pos = b->last;
            continue;
        }

        cl->buf = b;
        cl->next = NULL;
        *ll = cl;
        ll = &cl->next;
    }

    /* what came before a malformed chunk still goes out, before the
     * refusal drops the chunks */

    if (rc != NGX_ERROR && out) {
        for (cl = out; cl->next; cl = cl->next) { /* void */ }
        cl->buf->flush = 1;

        if (ngx_http_output_filter(r, out) == NGX_ERROR) {
            rc = NGX_ERROR;
        }
    }

    if (refused) {
        ngx_http_isapi_refuse(ctx, refused);
    }

    return rc;
}


/* The texts of HSE_APPEND_LOG_PARAMETER: each one line in the error log,
 * and all of them, "; " between, in $isapi_log_parameter. */
static void
ngx_http_isapi_log_texts(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_chunk_t *logs)
{
    u_char                  *p, *q;
    size_t                   len;
    ngx_http_request_t      *r = ctx->request;
    ngx_http_isapi_chunk_t  *text, *next;

    for (text = logs; text; text = next) {
        next = text->next;

        ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                      "ISAPI extension log: \"%*s\"", text->len, text->data);

        len = ctx->log_parameter.len + (ctx->log_parameter.len ? 2 : 0)
              + text->len;

        p = ngx_pnalloc(r->pool, len);
        if (p != NULL) {
            q = p;

            /* the texts so far (none at first: no copy from nowhere) */
            if (ctx->log_parameter.len) {
                q = ngx_cpymem(q, ctx->log_parameter.data,
                               ctx->log_parameter.len);
                *q++ = ';';
                *q++ = ' ';
            }

            ngx_memcpy(q, text->data, text->len);
            ctx->log_parameter.data = p;
            ctx->log_parameter.len = len;
        }

        free(text);
    }
}


static void
ngx_http_isapi_finish(ngx_http_isapi_ctx_t *ctx)
{
    ngx_int_t                  rc;
    ngx_http_request_t        *r = ctx->request;
    ngx_http_isapi_chunk_t    *chunk;

    ctx->finished = 1;
    r->main->blocked--;
    ngx_http_isapi_call_ended();

    if (ctx->alive.timer_set) {
        ngx_del_timer(&ctx->alive);
    }

    ngx_http_isapi_handoff_unready(ctx->handoff);

    /* IIS logs an extension's failure as 500 */
    ctx->log_status = ctx->ecb.dwHttpStatusCode;
    if (ctx->result == HSE_STATUS_ERROR) {
        /* after a client that went away (told at info), the extension's
         * error is only its answer to that */
        if (!ctx->gone) {
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "ISAPI extension returned HSE_STATUS_ERROR");
        }
        ctx->log_status = NGX_HTTP_INTERNAL_SERVER_ERROR;

    } else if (ctx->log_status == 200 && ctx->head_status) {
        ctx->log_status = ctx->head_status;
    }

    if (ctx->bad_reply) {
        ctx->log_status = NGX_HTTP_BAD_GATEWAY;
        /* a reply under way ends without its end: the connection closes */
        ngx_http_finalize_request(r, ctx->output ? NGX_ERROR
                                                 : NGX_HTTP_BAD_GATEWAY);
        return;
    }

    if (ctx->dechunk && !ctx->dechunked && ctx->output && !r->header_only
        && !ctx->gone && !r->connection->error)
    {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "ISAPI extension's reply refused: "
                      "its chunked body ended before its last chunk");
        ngx_http_finalize_request(r, NGX_ERROR);
        return;
    }

    if (ctx->gone || r->connection->error) {
        ngx_http_finalize_request(r, NGX_ERROR);
        return;
    }

    if (!ctx->output) {

        if (ctx->result == HSE_STATUS_ERROR) {
            ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
            return;
        }

        if (ctx->parse_raw) {
            /* no reply, or one whose head never ended */
            ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                          "ISAPI extension's reply refused: %s",
                          ctx->raw_head_len ? "its head never ended"
                                            : "it wrote nothing");
            ctx->log_status = NGX_HTTP_BAD_GATEWAY;
            ngx_http_finalize_request(r, NGX_HTTP_BAD_GATEWAY);
            return;
        }

        /* an HTTP/1.x client gets what was written: nothing */
        r->header_sent = 1;
        r->keepalive = 0;
    }

    if (ctx->raw && !ctx->parse_raw) {
        r->keepalive = 0;
        r->headers_out.status = ctx->log_status;
    }

    /* keep-alive when both the header call and the result ask for it, and
     * the body ended where the head said: else the client would take the
     * rest for the next reply, or wait for bytes that never come */
    if (ctx->keep == 0 || ctx->result != HSE_STATUS_SUCCESS_AND_KEEP_CONN) {
        r->keepalive = 0;

    } else if (r->header_only) {
        if (ctx->body_bytes) {
            r->keepalive = 0;
        }

    } else if (r->headers_out.content_length_n >= 0
               && ctx->body_bytes != r->headers_out.content_length_n)
    {
        r->keepalive = 0;
    }

    rc = ngx_http_send_special(r, NGX_HTTP_LAST);

    /* what is still unsent stays with nginx; it is freed with the pool */
    while (ctx->sent && ngx_buf_size(ctx->sent->buf) == 0) {
        chunk = ctx->sent;
        ctx->sent = chunk->next;
        free(chunk);
    }

    if (ctx->sent == NULL) {
        ctx->sent_tail = &ctx->sent;
    }

    ngx_http_finalize_request(r, rc);
}


void
ngx_http_isapi_process(ngx_http_isapi_ctx_t *ctx)
{
    ngx_int_t                  rc;
    const char                *reason;
    ngx_connection_t          *c;
    ngx_http_request_t        *r = ctx->request;
    ngx_http_isapi_news_t      news;
    ngx_http_isapi_chunk_t    *chunk;
    ngx_http_core_loc_conf_t  *clcf;

    if (ctx->finished) {
        return;
    }

    c = r->connection;

    ngx_http_isapi_handoff_take(ctx->handoff, ctx->task_done, &news);
    ctx->raw = news.raw;

    if (news.logs) {
        ngx_http_isapi_log_texts(ctx, news.logs);
    }

    rc = NGX_OK;

    if (news.head) {
        if (!ctx->gone && !c->error) {
            reason = ngx_http_isapi_send_header(ctx, news.head);

            if (reason) {
                ngx_http_isapi_refuse(ctx, reason);

            } else {
                ctx->output = 1;
                rc = ngx_http_send_header(r);
            }
        }

        free(news.head);
    }

    if (news.chunks) {
        if (ctx->gone || c->error || rc == NGX_ERROR) {
            while (news.chunks) {
                chunk = news.chunks;
                news.chunks = chunk->next;
                free(chunk);
            }

        } else {
            rc = ngx_http_isapi_send_chunks(ctx, news.chunks);
        }

    } else if (ctx->output && (c->buffered || r->buffered)) {
        rc = ngx_http_output_filter(r, NULL);
    }

    if ((rc == NGX_ERROR || c->error) && !ctx->bad_reply) {
        ngx_http_isapi_client_gone(ctx);

    } else {
        ngx_http_isapi_release(ctx);
    }

    if (news.op != NGX_HTTP_ISAPI_OP_NONE) {
        ngx_http_isapi_post_op(ctx, news.op, news.op_buffer, news.op_len);
    }

    /* an operation's task still to come back holds the request */
    if (news.finished && ctx->ops == 0) {
        ctx->result = news.result;
        ngx_http_isapi_finish(ctx);
        return;
    }

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (c->buffered && !ctx->gone) {
        if (!c->write->ready && !c->write->timer_set) {
            ngx_add_timer(c->write, clcf->send_timeout);
        }

        if (ngx_handle_write_event(c->write, clcf->send_lowat) != NGX_OK) {
            ngx_http_isapi_client_gone(ctx);
        }

    } else if (c->write->timer_set) {
        ngx_del_timer(c->write);
    }
}


void
ngx_http_isapi_write_handler(ngx_http_request_t *r)
{
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_isapi_module);
    c = r->connection;

    if (c->write->timedout) {
        /* the client stopped reading */
        c->timedout = 1;
        c->error = 1;
    }

    ngx_http_isapi_process(ctx);
}


/* The client's side of the connection while the extension runs: a client
 * that closes it (or resets it, or an HTTP/2 stream that is reset) is gone,
 * as nginx's upstream module sees it, so that HSE_REQ_IS_CONNECTED answers
 * FALSE and an operation waiting for it ends. Bytes of a next request stay
 * where they are. */
void
ngx_http_isapi_read_handler(ngx_http_request_t *r)
{
    int                    n;
    char                   buf[1];
    ngx_err_t              err;
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r, ngx_http_isapi_module);
    c = r->connection;

    if (ctx == NULL || ctx->finished || ctx->gone) {
        return;
    }

    if (!c->error) {

#if (NGX_HTTP_V2)
        if (r->stream) {
            return;
        }
#endif

        n = recv(c->fd, buf, 1, MSG_PEEK);
        err = ngx_socket_errno;

        if (n > 0) {
            if ((ngx_event_flags & NGX_USE_LEVEL_EVENT) && c->read->active) {
                if (ngx_del_event(c->read, NGX_READ_EVENT, 0) != NGX_OK) {
                    c->error = 1;
                }
            }

            if (!c->error) {
                return;
            }

        } else if (n == -1 && (err == NGX_EAGAIN || err == NGX_EINTR)) {
            return;

        } else {
            c->read->eof = 1;
            c->error = 1;
        }
    }

    ngx_http_isapi_process(ctx);
}


void
ngx_http_isapi_cleanup(void *data)
{
    ngx_http_isapi_ctx_t    *ctx = data;
    ngx_http_isapi_chunk_t  *chunk;

    while (ctx->sent) {
        chunk = ctx->sent;
        ctx->sent = chunk->next;
        free(chunk);
    }

    if (ctx->alive.timer_set) {
        ngx_del_timer(&ctx->alive);
    }

    if (ctx->handoff) {
        ngx_http_isapi_handoff_destroy(ctx->handoff);
        ctx->handoff = NULL;
    }
}
