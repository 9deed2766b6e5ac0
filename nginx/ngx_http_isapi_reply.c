
/*
 * The event loop's side of a request: the header calls and the output the
 * extension queued become nginx's status, headers and body, with
 * backpressure on the writer, and the request ends when the extension is
 * done.
 */

#include "ngx_http_isapi.h"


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
    ngx_queue_t           *q;
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx;

    /* one read takes the eventfd's whole count and resets it */
    while (read(ngx_http_isapi_notify_conn->fd, &count, sizeof(count)) < 0
           && ngx_errno == NGX_EINTR)
    {
        /* again */
    }

    for ( ;; ) {
        pthread_mutex_lock(&ngx_http_isapi_lock);

        if (ngx_queue_empty(&ngx_http_isapi_ready)) {
            pthread_mutex_unlock(&ngx_http_isapi_lock);
            break;
        }

        q = ngx_queue_head(&ngx_http_isapi_ready);
        ngx_queue_remove(q);
        ctx = ngx_queue_data(q, ngx_http_isapi_ctx_t, ready);
        ctx->in_ready = 0;

        pthread_mutex_unlock(&ngx_http_isapi_lock);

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


/* Frees the chunks nginx has sent and lets a waiting writer go on. */
static void
ngx_http_isapi_release(ngx_http_isapi_ctx_t *ctx)
{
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
        pthread_mutex_lock(&ngx_http_isapi_lock);
        ctx->queued -= freed;
        pthread_cond_signal(&ctx->space);
        pthread_mutex_unlock(&ngx_http_isapi_lock);
    }
}


static void
ngx_http_isapi_client_gone(ngx_http_isapi_ctx_t *ctx)
{
    ngx_http_isapi_chunk_t  *chunk;

    pthread_mutex_lock(&ngx_http_isapi_lock);
    ctx->gone = 1;
    pthread_cond_signal(&ctx->space);
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    while (ctx->sent) {
        chunk = ctx->sent;
        ctx->sent = chunk->next;
        chunk->buf->pos = chunk->buf->last;
        free(chunk);
    }

    ctx->sent_tail = &ctx->sent;
}


/* Adds a response header; Content-Length and Content-Type go where nginx
 * keeps them, hop-by-hop headers are nginx's own business. */
static ngx_int_t
ngx_http_isapi_add_header(ngx_http_request_t *r, ngx_str_t *key,
    ngx_str_t *value, ngx_uint_t whole_reply)
{
    ngx_table_elt_t  *h;

#define ngx_http_isapi_is(name)                                               \
    (key->len == sizeof(name) - 1                                             \
     && ngx_strncasecmp(key->data, (u_char *) name, sizeof(name) - 1) == 0)

    if (ngx_http_isapi_is("Content-Length")) {
        r->headers_out.content_length_n = ngx_atoof(value->data, value->len);
        return (r->headers_out.content_length_n < 0) ? NGX_ERROR : NGX_OK;
    }

    if (ngx_http_isapi_is("Content-Type")) {
        r->headers_out.content_type = *value;
        r->headers_out.content_type_len = value->len;
        return NGX_OK;
    }

    if (ngx_http_isapi_is("Connection") || ngx_http_isapi_is("Keep-Alive")
        || ngx_http_isapi_is("Transfer-Encoding")
        || ngx_http_isapi_is("Proxy-Connection") || ngx_http_isapi_is("Upgrade"))
    {
        return NGX_OK;
    }

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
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

    return NGX_OK;
}


/* Parses header lines (ending in an empty line, or at the end of b) into the
 * response headers. Copies nothing: b lives as long as the request. */
static ngx_int_t
ngx_http_isapi_parse_headers(ngx_http_request_t *r, ngx_buf_t *b,
    ngx_uint_t whole_reply)
{
    ngx_int_t  rc;
    ngx_str_t  key, value;

    r->state = 0;

    for ( ;; ) {
        rc = ngx_http_parse_header_line(r, b, 1);

        if (rc == NGX_OK) {
            key.data = r->header_name_start;
            key.len = r->header_name_end - r->header_name_start;
            value.data = r->header_start;
            value.len = r->header_end - r->header_start;

            if (ngx_http_isapi_add_header(r, &key, &value, whole_reply)
                != NGX_OK)
            {
                return NGX_ERROR;
            }

            continue;
        }

        if (rc == NGX_HTTP_PARSE_HEADER_DONE) {
            return NGX_OK;
        }

        if (rc == NGX_AGAIN && !whole_reply) {
            /* header text without the closing empty line */
            return NGX_OK;
        }

        return NGX_ERROR;
    }
}


/* A header call: the status ("200 OK") and header lines become nginx's
 * status line and headers. */
static ngx_int_t
ngx_http_isapi_send_header(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_head_t *head)
{
    u_char              *p;
    ngx_buf_t            b;
    ngx_int_t            code;
    ngx_http_request_t  *r = ctx->request;

    /* copied into the pool: nginx refers to the bytes until it is done */
    p = ngx_pnalloc(r->pool, head->status.len + head->headers.len + 2);
    if (p == NULL) {
        return NGX_ERROR;
    }

    ngx_memcpy(p, head->status.data, head->status.len);
    head->status.data = p;
    p += head->status.len;
    ngx_memcpy(p, head->headers.data, head->headers.len);
    head->headers.data = p;

    code = (head->status.len >= 3) ? ngx_atoi(head->status.data, 3) : NGX_ERROR;
    if (code < 100 || code > 999) {
        return NGX_ERROR;
    }

    r->headers_out.status = code;
    r->headers_out.status_line = head->status;
    ctx->head_status = code;

    /* nginx decides this from the code only when it writes its own status
     * line */
    if (code < 200 || code == NGX_HTTP_NO_CONTENT
        || code == NGX_HTTP_NOT_MODIFIED)
    {
        r->header_only = 1;
    }

    ngx_memzero(&b, sizeof(ngx_buf_t));
    b.pos = head->headers.data;
    b.last = head->headers.data + head->headers.len;

    if (ngx_http_isapi_parse_headers(r, &b, 0) != NGX_OK) {
        return NGX_ERROR;
    }

    ctx->keep = head->keep;
    if (head->keep == 0) {
        r->keepalive = 0;
    }

    ctx->output = 1;

    return ngx_http_send_header(r);
}


/* The end of a reply head ("\r\n\r\n") within [p, last), or NULL. */
static u_char *
ngx_http_isapi_head_end(u_char *p, u_char *last)
{
    for ( /* void */ ; p + 3 < last; p++) {
        if (p[0] == CR && p[1] == LF && p[2] == CR && p[3] == LF) {
            return p + 4;
        }
    }

    return NULL;
}


/* Raw output to an HTTP/2 client: gathers the reply head and parses it into
 * status and headers. *body is where the body begins in chunk (its length
 * while the head goes on). Returns NGX_OK once the head is complete,
 * NGX_AGAIN before, NGX_ERROR for what is no HTTP reply. */
static ngx_int_t
ngx_http_isapi_raw_head(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_chunk_t *chunk, size_t *body)
{
    u_char              *end;
    size_t               n, start;
    ngx_buf_t            b;
    ngx_http_status_t    status;
    ngx_http_request_t  *r = ctx->request;

    if (ctx->raw_head == NULL) {
        ctx->raw_head = ngx_pnalloc(r->pool, NGX_HTTP_ISAPI_HEAD_MAX);
        if (ctx->raw_head == NULL) {
            return NGX_ERROR;
        }
    }

    start = ctx->raw_head_len;
    n = NGX_HTTP_ISAPI_HEAD_MAX - start;
    if (n > chunk->len) {
        n = chunk->len;
    }

    ngx_memcpy(ctx->raw_head + start, chunk->data, n);
    ctx->raw_head_len += n;

    end = ngx_http_isapi_head_end(ctx->raw_head + (start > 3 ? start - 3 : 0),
                                  ctx->raw_head + ctx->raw_head_len);
    if (end == NULL) {
        *body = chunk->len;
        return (ctx->raw_head_len == NGX_HTTP_ISAPI_HEAD_MAX) ? NGX_ERROR
                                                              : NGX_AGAIN;
    }

    *body = (size_t) (end - ctx->raw_head) - start;

    ngx_memzero(&b, sizeof(ngx_buf_t));
    b.pos = ctx->raw_head;
    b.last = end;

    ngx_memzero(&status, sizeof(ngx_http_status_t));
    r->state = 0;

    if (ngx_http_parse_status_line(r, &b, &status) != NGX_OK) {
        return NGX_ERROR;
    }

    r->headers_out.status = status.code;
    ctx->head_status = status.code;

    return ngx_http_isapi_parse_headers(r, &b, 1);
}


/* Hands the chunks to nginx. Returns NGX_HTTP_BAD_GATEWAY for raw output
 * to HTTP/2 that is no HTTP reply. */
static ngx_int_t
ngx_http_isapi_send_chunks(ngx_http_isapi_ctx_t *ctx,
    ngx_http_isapi_chunk_t *chunks)
{
    size_t                   skip;
    ngx_int_t                rc;
    ngx_buf_t               *b;
    ngx_chain_t             *out, **ll, *cl;
    ngx_http_request_t      *r = ctx->request;
    ngx_http_isapi_chunk_t  *chunk, *next;

    out = NULL;
    ll = &out;
    rc = NGX_OK;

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
                rc = ngx_http_isapi_raw_head(ctx, chunk, &skip);
                b->pos += skip;

                if (rc == NGX_AGAIN) {
                    rc = NGX_OK;
                    continue;
                }

                if (rc != NGX_OK) {
                    b->pos = b->last;
                    rc = NGX_HTTP_BAD_GATEWAY;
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

    if (rc != NGX_OK || out == NULL) {
        return rc;
    }

    for (cl = out; cl->next; cl = cl->next) { /* void */ }
    cl->buf->flush = 1;

    return ngx_http_output_filter(r, out);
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

    pthread_mutex_lock(&ngx_http_isapi_lock);
    if (ctx->in_ready) {
        ngx_queue_remove(&ctx->ready);
        ctx->in_ready = 0;
    }
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    /* IIS logs an extension's failure as 500 */
    ctx->log_status = ctx->ecb.dwHttpStatusCode;
    if (ctx->result == HSE_STATUS_ERROR) {
        ctx->log_status = NGX_HTTP_INTERNAL_SERVER_ERROR;

    } else if (ctx->log_status == 200 && ctx->head_status) {
        ctx->log_status = ctx->head_status;
    }

    if (ctx->bad_reply) {
        ctx->log_status = NGX_HTTP_BAD_GATEWAY;
        ngx_http_finalize_request(r, NGX_HTTP_BAD_GATEWAY);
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
    ngx_uint_t                 finished;
    ngx_connection_t          *c;
    ngx_http_request_t        *r = ctx->request;
    ngx_http_isapi_head_t     *head;
    ngx_http_isapi_chunk_t    *chunks;
    ngx_http_core_loc_conf_t  *clcf;

    if (ctx->finished) {
        return;
    }

    c = r->connection;

    pthread_mutex_lock(&ngx_http_isapi_lock);
    head = ctx->head;
    ctx->head = NULL;
    chunks = ctx->out;
    ctx->out = NULL;
    ctx->out_tail = &ctx->out;
    finished = ctx->returned && ctx->task_done
               && (ctx->result != HSE_STATUS_PENDING || ctx->session_done);
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    rc = NGX_OK;

    if (head) {
        if (!ctx->gone && !c->error) {
            rc = ngx_http_isapi_send_header(ctx, head);
            if (rc == NGX_ERROR && !ctx->output) {
                /* a status or header the extension got wrong */
                ctx->output = 1;
                r->headers_out.status = NGX_HTTP_INTERNAL_SERVER_ERROR;
                r->headers_out.status_line.len = 0;
                rc = ngx_http_send_header(r);
            }
        }

        free(head);
    }

    if (chunks) {
        if (ctx->gone || c->error || rc == NGX_ERROR) {
            while (chunks) {
                ngx_http_isapi_chunk_t  *next = chunks->next;
                free(chunks);
                chunks = next;
            }

        } else {
            rc = ngx_http_isapi_send_chunks(ctx, chunks);

            if (rc == NGX_HTTP_BAD_GATEWAY) {
                /* the client gets nginx's 502 once the extension is done;
                 * what it writes until then goes nowhere */
                ctx->bad_reply = 1;
                rc = NGX_OK;
                ngx_http_isapi_client_gone(ctx);
            }
        }

    } else if (ctx->output && (c->buffered || r->buffered)) {
        rc = ngx_http_output_filter(r, NULL);
    }

    if ((rc == NGX_ERROR || c->error) && !ctx->bad_reply) {
        ngx_http_isapi_client_gone(ctx);

    } else {
        ngx_http_isapi_release(ctx);
    }

    if (finished) {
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


void
ngx_http_isapi_cleanup(void *data)
{
    ngx_http_isapi_ctx_t    *ctx = data;
    ngx_http_isapi_chunk_t  *chunk;

    while (ctx->out) {
        chunk = ctx->out;
        ctx->out = chunk->next;
        free(chunk);
    }

    while (ctx->sent) {
        chunk = ctx->sent;
        ctx->sent = chunk->next;
        free(chunk);
    }

    if (ctx->head) {
        free(ctx->head);
    }

    if (ctx->alive.timer_set) {
        ngx_del_timer(&ctx->alive);
    }

    pthread_cond_destroy(&ctx->space);
}
