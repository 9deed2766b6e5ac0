
/*
 * ngx_http_isapi_module: runs ISAPI extensions (HttpExtensionProc) on
 * nginx's thread pool and serves their replies.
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

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include "isapi.h"


/* IIS reads ahead this much of a body before the extension runs. */
#define NGX_HTTP_ISAPI_READ_AHEAD  49152

/* Most reply bytes queued for the client before WriteClient waits. */
#define NGX_HTTP_ISAPI_QUEUE_MAX   (256 * 1024)

/* Longest reply head that raw output may have when it is parsed. */
#define NGX_HTTP_ISAPI_HEAD_MAX    (64 * 1024)

#define NGX_HTTP_ISAPI_KEEP_ASK    2   /* keep-alive decided by the result */


typedef struct {
    ngx_str_t                  path;
    void                      *handle;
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
} ngx_http_isapi_loc_conf_t;


typedef struct {
    ngx_str_t                  name;
    ngx_str_t                  value;   /* NUL-terminated */
} ngx_http_isapi_var_t;


/* A piece of the request body: in memory, or in the temporary file. */
typedef struct {
    u_char                    *pos;
    ngx_fd_t                   fd;
    off_t                      offset;
    size_t                     len;
} ngx_http_isapi_piece_t;


/* Bytes written by the extension, waiting for the event loop. */
typedef struct ngx_http_isapi_chunk_s  ngx_http_isapi_chunk_t;

struct ngx_http_isapi_chunk_s {
    ngx_http_isapi_chunk_t    *next;
    ngx_buf_t                 *buf;     /* set by the event loop */
    size_t                     len;
    u_char                     data[1];
};


/* A header call, copied by the extension's thread. */
typedef struct {
    ngx_str_t                  status;
    ngx_str_t                  headers;
    ngx_uint_t                 keep;    /* 0, 1 or NGX_HTTP_ISAPI_KEEP_ASK */
} ngx_http_isapi_head_t;


typedef struct {
    EXTENSION_CONTROL_BLOCK    ecb;
    ngx_http_request_t        *request;
    ngx_http_isapi_extension_t  *extension;

    /* prepared by the event loop, read-only for the extension's thread */
    ngx_http_isapi_var_t      *vars;
    ngx_uint_t                 nvars;
    ngx_http_isapi_piece_t    *pieces;
    ngx_uint_t                 npieces;
    u_char                    *ahead;
    size_t                     ahead_len;
    BOOL                       keep_conn;

    /* the extension's thread only */
    ngx_uint_t                 piece;
    size_t                     piece_offset;

    /* shared, under ngx_http_isapi_lock */
    ngx_http_isapi_chunk_t    *out;
    ngx_http_isapi_chunk_t   **out_tail;
    ngx_http_isapi_head_t     *head;
    size_t                     queued;
    DWORD                      result;
    pthread_cond_t             space;
    ngx_queue_t                ready;
    unsigned                   in_ready:1;
    unsigned                   head_called:1;
    unsigned                   raw:1;
    unsigned                   gone:1;
    unsigned                   returned:1;
    unsigned                   session_done:1;

    /* the event loop only */
    ngx_http_isapi_chunk_t    *sent;     /* handed to nginx, not yet sent */
    ngx_http_isapi_chunk_t   **sent_tail;
    ngx_event_t                alive;
    u_char                    *raw_head;
    size_t                     raw_head_len;
    ngx_uint_t                 log_status;
    ngx_uint_t                 head_status;
    ngx_uint_t                 keep;
    off_t                      body_bytes;  /* after a header call */
    struct timespec            start;
    unsigned                   posted:1;
    unsigned                   task_done:1;
    unsigned                   finished:1;
    unsigned                   output:1;    /* the reply has begun */
    unsigned                   parse_raw:1; /* raw output becomes a head */
    unsigned                   bad_reply:1;
} ngx_http_isapi_ctx_t;


static ngx_int_t ngx_http_isapi_handler(ngx_http_request_t *r);
static void ngx_http_isapi_body_read(ngx_http_request_t *r);
static ngx_int_t ngx_http_isapi_prepare(ngx_http_request_t *r,
    ngx_http_isapi_ctx_t *ctx);
static void ngx_http_isapi_run(void *data, ngx_log_t *log);
static void ngx_http_isapi_task_done(ngx_event_t *ev);
static void ngx_http_isapi_process(ngx_http_isapi_ctx_t *ctx);
static void ngx_http_isapi_write_handler(ngx_http_request_t *r);
static void ngx_http_isapi_notified(ngx_event_t *ev);
static void ngx_http_isapi_alive(ngx_event_t *ev);
static void ngx_http_isapi_cleanup(void *data);

static BOOL WINAPI ngx_http_isapi_get_server_variable(HCONN conn,
    LPSTR name, LPVOID buffer, LPDWORD size);
static BOOL WINAPI ngx_http_isapi_write_client(HCONN conn, LPVOID buffer,
    LPDWORD size, DWORD reserved);
static BOOL WINAPI ngx_http_isapi_read_client(HCONN conn, LPVOID buffer,
    LPDWORD size);
static BOOL WINAPI ngx_http_isapi_server_support(HCONN conn, DWORD request,
    LPVOID buffer, LPDWORD size, LPDWORD type);

static ngx_int_t ngx_http_isapi_add_variables(ngx_conf_t *cf);
static void *ngx_http_isapi_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_isapi_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_isapi_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static char *ngx_http_isapi(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_isapi_init_process(ngx_cycle_t *cycle);
static void ngx_http_isapi_exit_process(ngx_cycle_t *cycle);


static ngx_command_t  ngx_http_isapi_commands[] = {

    { ngx_string("isapi"),
      NGX_HTTP_LOC_CONF|NGX_HTTP_LIF_CONF|NGX_CONF_TAKE1,
      ngx_http_isapi,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("isapi_thread_pool"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_conf_set_str_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_isapi_loc_conf_t, thread_pool_name),
      NULL },

      ngx_null_command
};


static ngx_http_module_t  ngx_http_isapi_module_ctx = {
    ngx_http_isapi_add_variables,          /* preconfiguration */
    NULL,                                  /* postconfiguration */

    ngx_http_isapi_create_main_conf,       /* create main configuration */
    NULL,                                  /* init main configuration */

    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */

    ngx_http_isapi_create_loc_conf,        /* create location configuration */
    ngx_http_isapi_merge_loc_conf          /* merge location configuration */
};


ngx_module_t  ngx_http_isapi_module = {
    NGX_MODULE_V1,
    &ngx_http_isapi_module_ctx,            /* module context */
    ngx_http_isapi_commands,               /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    NULL,                                  /* init module */
    ngx_http_isapi_init_process,           /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    ngx_http_isapi_exit_process,           /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/*
 * The worker's link from the extensions' threads to its event loop: requests
 * with news (output, a header call, the end of a session) wait in the ready
 * queue, and the eventfd wakes the loop.
 */
static pthread_mutex_t     ngx_http_isapi_lock = PTHREAD_MUTEX_INITIALIZER;
static ngx_queue_t         ngx_http_isapi_ready;
static ngx_connection_t   *ngx_http_isapi_notify_conn;
static ngx_cycle_t        *ngx_http_isapi_cycle;


/* content handler */

static ngx_int_t
ngx_http_isapi_handler(ngx_http_request_t *r)
{
    ngx_int_t                   rc;
    ngx_http_isapi_loc_conf_t  *ilcf;

    ilcf = ngx_http_get_module_loc_conf(r, ngx_http_isapi_module);

    /* a prefix location also matches "/gwx" for "/gw" */
    if (ilcf->script_name.len
        && (r->uri.len < ilcf->script_name.len
            || ngx_strncmp(r->uri.data, ilcf->script_name.data,
                           ilcf->script_name.len) != 0
            || (r->uri.len > ilcf->script_name.len
                && r->uri.data[ilcf->script_name.len] != '/')))
    {
        return NGX_HTTP_NOT_FOUND;
    }

    rc = ngx_http_read_client_request_body(r, ngx_http_isapi_body_read);

    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return NGX_DONE;
}


static void
ngx_http_isapi_body_read(ngx_http_request_t *r)
{
    ngx_thread_task_t          *task;
    ngx_pool_cleanup_t         *cln;
    ngx_http_isapi_ctx_t       *ctx;
    ngx_http_isapi_loc_conf_t  *ilcf;

    if (r->connection->error) {
        ngx_http_finalize_request(r, NGX_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    ilcf = ngx_http_get_module_loc_conf(r, ngx_http_isapi_module);

    task = ngx_thread_task_alloc(r->pool, sizeof(ngx_http_isapi_ctx_t));
    if (task == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ctx = task->ctx;
    ctx->request = r;
    ctx->extension = ilcf->extension;
    ctx->out_tail = &ctx->out;
    ctx->sent_tail = &ctx->sent;
    clock_gettime(CLOCK_MONOTONIC, &ctx->start);

    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL || pthread_cond_init(&ctx->space, NULL) != 0) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    cln->handler = ngx_http_isapi_cleanup;
    cln->data = ctx;

    ngx_http_set_ctx(r, ctx, ngx_http_isapi_module);

    if (ngx_http_isapi_prepare(r, ctx) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    task->handler = ngx_http_isapi_run;
    task->event.handler = ngx_http_isapi_task_done;
    task->event.data = ctx;

    if (ngx_thread_task_post(ilcf->thread_pool, task) != NGX_OK) {
        /* the thread pool's queue is full */
        ctx->log_status = NGX_HTTP_SERVICE_UNAVAILABLE;
        ngx_http_finalize_request(r, NGX_HTTP_SERVICE_UNAVAILABLE);
        return;
    }

    ctx->posted = 1;

    /* the request and its pool stay until the extension is done */
    r->main->blocked++;
    r->read_event_handler = ngx_http_block_reading;
    r->write_event_handler = ngx_http_isapi_write_handler;

    /* a graceful stop waits for requests that have a timer */
    ctx->alive.handler = ngx_http_isapi_alive;
    ctx->alive.data = ctx;
    ctx->alive.log = r->connection->log;
    ngx_add_timer(&ctx->alive, 3600000);
}


/* server variables */

static ngx_http_isapi_var_t *
ngx_http_isapi_add_var(ngx_array_t *vars, ngx_pool_t *pool, const char *name,
    u_char *value, size_t len)
{
    ngx_http_isapi_var_t  *v;

    v = ngx_array_push(vars);
    if (v == NULL) {
        return NULL;
    }

    v->name.data = (u_char *) name;
    v->name.len = ngx_strlen(name);
    v->value.data = ngx_pnalloc(pool, len + 1);
    if (v->value.data == NULL) {
        return NULL;
    }

    ngx_memcpy(v->value.data, value, len);
    v->value.data[len] = '\0';
    v->value.len = len;

    return v;
}


/* "HTTP_" and the header name upper-cased with "-" as "_" */
static u_char *
ngx_http_isapi_header_var_name(ngx_pool_t *pool, ngx_str_t *key)
{
    u_char      *name, c;
    ngx_uint_t   i;

    name = ngx_pnalloc(pool, 5 + key->len + 1);
    if (name == NULL) {
        return NULL;
    }

    ngx_memcpy(name, "HTTP_", 5);

    for (i = 0; i < key->len; i++) {
        c = key->data[i];
        name[5 + i] = (c == '-') ? '_' : ngx_toupper(c);
    }

    name[5 + key->len] = '\0';

    return name;
}


static ngx_int_t
ngx_http_isapi_header_vars(ngx_http_request_t *r, ngx_array_t *vars)
{
    u_char                *p;
    size_t                 len, all_http, all_raw;
    ngx_uint_t             i, j, n, first;
    ngx_list_part_t       *part;
    ngx_table_elt_t       *h, **headers;
    ngx_http_isapi_var_t  *v;
    u_char               **names;

    n = 0;
    for (part = &r->headers_in.headers.part; part; part = part->next) {
        n += part->nelts;
    }

    headers = ngx_palloc(r->pool, (n + 1) * sizeof(ngx_table_elt_t *));
    names = ngx_palloc(r->pool, (n + 1) * sizeof(u_char *));
    if (headers == NULL || names == NULL) {
        return NGX_ERROR;
    }

    n = 0;
    all_raw = 0;

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            names[n] = ngx_http_isapi_header_var_name(r->pool, &h[i].key);
            if (names[n] == NULL) {
                return NGX_ERROR;
            }

            headers[n++] = &h[i];
            all_raw += h[i].key.len + 2 + h[i].value.len + 2;
        }
    }

    /* one variable per name, repeated headers joined ("; " for cookies) */

    all_http = 0;

    for (i = 0; i < n; i++) {

        for (j = 0; j < i; j++) {
            if (ngx_strcmp(names[j], names[i]) == 0) {
                break;
            }
        }

        if (j < i) {
            continue;
        }

        len = 0;
        first = 1;
        for (j = i; j < n; j++) {
            if (ngx_strcmp(names[j], names[i]) == 0) {
                len += (first ? 0 : 2) + headers[j]->value.len;
                first = 0;
            }
        }

        v = ngx_array_push(vars);
        if (v == NULL) {
            return NGX_ERROR;
        }

        v->name.data = names[i];
        v->name.len = ngx_strlen(names[i]);
        v->value.data = ngx_pnalloc(r->pool, len + 1);
        if (v->value.data == NULL) {
            return NGX_ERROR;
        }

        p = v->value.data;
        first = 1;
        for (j = i; j < n; j++) {
            if (ngx_strcmp(names[j], names[i]) != 0) {
                continue;
            }

            if (!first) {
                *p++ = (ngx_strcmp(names[i], "HTTP_COOKIE") == 0) ? ';' : ',';
                *p++ = ' ';
            }

            p = ngx_cpymem(p, headers[j]->value.data, headers[j]->value.len);
            first = 0;
        }

        *p = '\0';
        v->value.len = len;

        all_http += v->name.len + 1 + len + 1;
    }

    /* ALL_HTTP: "HTTP_NAME:value\n" for each variable made above */

    v = ngx_array_push(vars);
    if (v == NULL) {
        return NGX_ERROR;
    }

    v->name.data = (u_char *) "ALL_HTTP";
    v->name.len = sizeof("ALL_HTTP") - 1;
    v->value.data = ngx_pnalloc(r->pool, all_http + 1);
    if (v->value.data == NULL) {
        return NGX_ERROR;
    }

    p = v->value.data;
    for (i = 0; i < vars->nelts - 1; i++) {
        ngx_http_isapi_var_t  *hv = &((ngx_http_isapi_var_t *) vars->elts)[i];

        if (ngx_strncmp(hv->name.data, "HTTP_", 5) != 0) {
            continue;
        }

        p = ngx_cpymem(p, hv->name.data, hv->name.len);
        *p++ = ':';
        p = ngx_cpymem(p, hv->value.data, hv->value.len);
        *p++ = '\n';
    }

    *p = '\0';
    v->value.len = p - v->value.data;

    /* ALL_RAW: the headers as the client sent them, in order */

    v = ngx_array_push(vars);
    if (v == NULL) {
        return NGX_ERROR;
    }

    v->name.data = (u_char *) "ALL_RAW";
    v->name.len = sizeof("ALL_RAW") - 1;
    v->value.data = ngx_pnalloc(r->pool, all_raw + 1);
    if (v->value.data == NULL) {
        return NGX_ERROR;
    }

    p = v->value.data;
    for (i = 0; i < n; i++) {
        p = ngx_cpymem(p, headers[i]->key.data, headers[i]->key.len);
        *p++ = ':';
        *p++ = ' ';
        p = ngx_cpymem(p, headers[i]->value.data, headers[i]->value.len);
        *p++ = '\r';
        *p++ = '\n';
    }

    *p = '\0';
    v->value.len = p - v->value.data;

    return NGX_OK;
}


/* The Host header without its port, else the local address. */
static ngx_str_t
ngx_http_isapi_server_name(ngx_http_request_t *r, ngx_str_t *local)
{
    u_char     *end;
    ngx_str_t   host;

    if (r->headers_in.host == NULL || r->headers_in.host->value.len == 0) {
        return *local;
    }

    host = r->headers_in.host->value;

    if (host.data[0] == '[') {
        end = ngx_strlchr(host.data, host.data + host.len, ']');
        if (end != NULL) {
            host.len = end + 1 - host.data;
        }

        return host;
    }

    end = ngx_strlchr(host.data, host.data + host.len, ':');
    if (end != NULL) {
        host.len = end - host.data;
    }

    return host;
}


static ngx_int_t
ngx_http_isapi_prepare(ngx_http_request_t *r, ngx_http_isapi_ctx_t *ctx)
{
    u_char                     *p, addr[NGX_SOCKADDR_STRLEN], port[NGX_INT_T_LEN];
    off_t                       total;
    ngx_str_t                   local, name, path_info, protocol;
    ngx_buf_t                  *b;
    ngx_uint_t                  i, n, tls;
    ngx_array_t                 vars;
    ngx_chain_t                *cl;
    ngx_connection_t           *c;
    ngx_http_isapi_var_t       *v;
    ngx_http_isapi_piece_t     *piece;
    ngx_http_isapi_loc_conf_t  *ilcf;
    EXTENSION_CONTROL_BLOCK    *ecb;

    c = r->connection;
    ilcf = ngx_http_get_module_loc_conf(r, ngx_http_isapi_module);

    if (ngx_array_init(&vars, r->pool, 32, sizeof(ngx_http_isapi_var_t))
        != NGX_OK)
    {
        return NGX_ERROR;
    }

    local.len = NGX_SOCKADDR_STRLEN;
    local.data = addr;
    if (ngx_connection_local_sockaddr(c, &local, 0) != NGX_OK) {
        return NGX_ERROR;
    }

    path_info.data = r->uri.data + ilcf->script_name.len;
    path_info.len = r->uri.len - ilcf->script_name.len;

    if (r->http_version == NGX_HTTP_VERSION_20) {
        ngx_str_set(&protocol, "HTTP/2.0");
    } else if (r->http_version == NGX_HTTP_VERSION_10) {
        ngx_str_set(&protocol, "HTTP/1.0");
    } else {
        ngx_str_set(&protocol, "HTTP/1.1");
    }

    tls = 0;
#if (NGX_HTTP_SSL)
    tls = (c->ssl != NULL);
#endif

    name = ngx_http_isapi_server_name(r, &local);

#define ngx_http_isapi_var(n, data, len)                                      \
    if (ngx_http_isapi_add_var(&vars, r->pool, n, data, len) == NULL) {       \
        return NGX_ERROR;                                                     \
    }

    ngx_http_isapi_var("REQUEST_METHOD", r->method_name.data,
                       r->method_name.len);
    ngx_http_isapi_var("PATH_INFO", path_info.data, path_info.len);
    ngx_http_isapi_var("URL", r->uri.data, r->uri.len);
    ngx_http_isapi_var("SCRIPT_NAME", ilcf->script_name.data,
                       ilcf->script_name.len);
    ngx_http_isapi_var("QUERY_STRING", r->args.data, r->args.len);

    if (r->headers_in.content_length) {
        ngx_http_isapi_var("CONTENT_LENGTH",
                           r->headers_in.content_length->value.data,
                           r->headers_in.content_length->value.len);
    }

    if (r->headers_in.content_type) {
        ngx_http_isapi_var("CONTENT_TYPE",
                           r->headers_in.content_type->value.data,
                           r->headers_in.content_type->value.len);
    }

    ngx_http_isapi_var("SERVER_NAME", name.data, name.len);
    p = ngx_sprintf(port, "%ui", (ngx_uint_t) ngx_inet_get_port(c->local_sockaddr));
    ngx_http_isapi_var("SERVER_PORT", port, p - port);
    ngx_http_isapi_var("SERVER_PORT_SECURE", (u_char *) (tls ? "1" : "0"), 1);
    ngx_http_isapi_var("HTTPS", (u_char *) (tls ? "on" : "off"), tls ? 2 : 3);
    ngx_http_isapi_var("SERVER_PROTOCOL", protocol.data, protocol.len);
    ngx_http_isapi_var("SERVER_SOFTWARE", (u_char *) NGINX_VER,
                       sizeof(NGINX_VER) - 1);
    ngx_http_isapi_var("GATEWAY_INTERFACE", (u_char *) "CGI/1.1", 7);
    ngx_http_isapi_var("REMOTE_ADDR", c->addr_text.data, c->addr_text.len);
    p = ngx_sprintf(port, "%ui", (ngx_uint_t) ngx_inet_get_port(c->sockaddr));
    ngx_http_isapi_var("REMOTE_PORT", port, p - port);

#undef ngx_http_isapi_var

    if (ngx_http_isapi_header_vars(r, &vars) != NGX_OK) {
        return NGX_ERROR;
    }

    ctx->vars = vars.elts;
    ctx->nvars = vars.nelts;

    /* the body, read by the extension's thread from these pieces */

    n = 0;
    if (r->request_body) {
        for (cl = r->request_body->bufs; cl; cl = cl->next) {
            n++;
        }
    }

    ctx->pieces = ngx_palloc(r->pool, (n + 1) * sizeof(ngx_http_isapi_piece_t));
    if (ctx->pieces == NULL) {
        return NGX_ERROR;
    }

    total = 0;
    i = 0;

    if (r->request_body) {
        for (cl = r->request_body->bufs; cl; cl = cl->next) {
            b = cl->buf;
            piece = &ctx->pieces[i];

            if (b->in_file) {
                piece->pos = NULL;
                piece->fd = b->file->fd;
                piece->offset = b->file_pos;
                piece->len = (size_t) (b->file_last - b->file_pos);

            } else {
                piece->pos = b->pos;
                piece->fd = NGX_INVALID_FILE;
                piece->offset = 0;
                piece->len = (size_t) (b->last - b->pos);
            }

            if (piece->len) {
                total += piece->len;
                i++;
            }
        }
    }

    ctx->npieces = i;

    ctx->ahead_len = (total < NGX_HTTP_ISAPI_READ_AHEAD)
                     ? (size_t) total : NGX_HTTP_ISAPI_READ_AHEAD;
    ctx->ahead = ngx_palloc(r->pool, ctx->ahead_len + 1);
    if (ctx->ahead == NULL) {
        return NGX_ERROR;
    }

    ctx->keep_conn = r->keepalive ? TRUE : FALSE;
    ctx->parse_raw = (r->http_version == NGX_HTTP_VERSION_20);

    /* the control block */

    ecb = &ctx->ecb;
    ecb->cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
    ecb->dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
    ecb->ConnID = ctx;
    ecb->dwHttpStatusCode = 200;

    v = ctx->vars;
    ecb->lpszMethod = (LPSTR) v[0].value.data;
    ecb->lpszPathInfo = (LPSTR) v[1].value.data;
    ecb->lpszQueryString = (LPSTR) v[4].value.data;
    ecb->lpszPathTranslated = (LPSTR) v[1].value.data + v[1].value.len;

    ecb->lpszContentType = ecb->lpszPathTranslated;
    for (i = 0; i < ctx->nvars; i++) {
        if (ngx_strcmp(v[i].name.data, "CONTENT_TYPE") == 0) {
            ecb->lpszContentType = (LPSTR) v[i].value.data;
        }
    }

    if (r->headers_in.chunked) {
        ecb->cbTotalBytes = 0xFFFFFFFF;

    } else {
        ecb->cbTotalBytes = (total >= 0xFFFFFFFF) ? 0xFFFFFFFF : (DWORD) total;
    }

    ecb->lpbData = ctx->ahead;
    ecb->GetServerVariable = ngx_http_isapi_get_server_variable;
    ecb->WriteClient = ngx_http_isapi_write_client;
    ecb->ReadClient = ngx_http_isapi_read_client;
    ecb->ServerSupportFunction = ngx_http_isapi_server_support;

    return NGX_OK;
}


/* the extension's thread */

/* Copies up to len further body bytes; 0 at the end of the body. */
static ssize_t
ngx_http_isapi_read_body(ngx_http_isapi_ctx_t *ctx, u_char *dest, size_t len)
{
    size_t                   got, n;
    ssize_t                  r;
    ngx_http_isapi_piece_t  *piece;

    got = 0;

    while (got < len && ctx->piece < ctx->npieces) {
        piece = &ctx->pieces[ctx->piece];
        n = piece->len - ctx->piece_offset;
        if (n > len - got) {
            n = len - got;
        }

        if (piece->pos) {
            ngx_memcpy(dest + got, piece->pos + ctx->piece_offset, n);

        } else {
            r = pread(piece->fd, dest + got, n,
                      piece->offset + (off_t) ctx->piece_offset);
            if (r < 0 && ngx_errno == NGX_EINTR) {
                continue;
            }

            if (r <= 0) {
                return -1;
            }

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
static ngx_uint_t
ngx_http_isapi_make_ready(ngx_http_isapi_ctx_t *ctx)
{
    ngx_uint_t  wake;

    if (ctx->in_ready) {
        return 0;
    }

    wake = ngx_queue_empty(&ngx_http_isapi_ready);
    ngx_queue_insert_tail(&ngx_http_isapi_ready, &ctx->ready);
    ctx->in_ready = 1;

    return wake;
}


static void
ngx_http_isapi_wake(void)
{
    uint64_t  one = 1;

    while (write(ngx_http_isapi_notify_conn->fd, &one, sizeof(one)) < 0
           && ngx_errno == NGX_EINTR)
    {
        /* again */
    }
}


static void
ngx_http_isapi_run(void *data, ngx_log_t *log)
{
    ssize_t                n;
    DWORD                  result;
    ngx_uint_t             wake;
    ngx_http_isapi_ctx_t  *ctx = data;

    n = ngx_http_isapi_read_body(ctx, ctx->ahead, ctx->ahead_len);
    ctx->ecb.cbAvailable = (n > 0) ? (DWORD) n : 0;

    result = ctx->extension->http_extension_proc(&ctx->ecb);

    pthread_mutex_lock(&ngx_http_isapi_lock);
    ctx->result = result;
    ctx->returned = 1;
    wake = (result == HSE_STATUS_PENDING && ctx->session_done)
           ? ngx_http_isapi_make_ready(ctx) : 0;
    pthread_mutex_unlock(&ngx_http_isapi_lock);

    if (wake) {
        ngx_http_isapi_wake();
    }
}


static BOOL WINAPI
ngx_http_isapi_get_server_variable(HCONN conn, LPSTR name, LPVOID buffer,
    LPDWORD size)
{
    ngx_uint_t             i;
    ngx_http_isapi_var_t  *v;
    ngx_http_isapi_ctx_t  *ctx = conn;

    if (ctx == NULL || name == NULL || size == NULL
        || (buffer == NULL && *size > 0))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    for (i = 0; i < ctx->nvars; i++) {
        v = &ctx->vars[i];

        if (ngx_strcasecmp(v->name.data, (u_char *) name) != 0) {
            continue;
        }

        if (*size < v->value.len + 1) {
            *size = (DWORD) (v->value.len + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }

        ngx_memcpy(buffer, v->value.data, v->value.len + 1);
        *size = (DWORD) (v->value.len + 1);
        return TRUE;
    }

    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
}


/* Whether the writer must stop: the client has gone or nginx is stopping
 * at once. The caller holds the lock. */
static ngx_uint_t
ngx_http_isapi_writer_stops(ngx_http_isapi_ctx_t *ctx)
{
    if (ngx_terminate) {
        ctx->gone = 1;
    }

    return ctx->gone;
}


static BOOL WINAPI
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

        while (ctx->queued > 0 && ctx->queued + n > NGX_HTTP_ISAPI_QUEUE_MAX
               && !ngx_http_isapi_writer_stops(ctx))
        {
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

        if (!ctx->head_called) {
            ctx->raw = 1;
        }

        *ctx->out_tail = chunk;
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


static BOOL WINAPI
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

    if (ctx->head_called || ctx->raw || ctx->gone) {
        pthread_mutex_unlock(&ngx_http_isapi_lock);
        free(head);
        SetLastError(ctx->gone ? ERROR_NETNAME_DELETED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    ctx->head_called = 1;
    ctx->head = head;
    wake = ngx_http_isapi_make_ready(ctx);

    pthread_mutex_unlock(&ngx_http_isapi_lock);

    if (wake) {
        ngx_http_isapi_wake();
    }

    return TRUE;
}


static BOOL WINAPI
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
        pthread_mutex_lock(&ngx_http_isapi_lock);
        ctx->session_done = 1;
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


/* the event loop */

static void
ngx_http_isapi_task_done(ngx_event_t *ev)
{
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx = ev->data;

    c = ctx->request->connection;
    ctx->task_done = 1;

    ngx_http_isapi_process(ctx);
    ngx_http_run_posted_requests(c);
}


static void
ngx_http_isapi_notified(ngx_event_t *ev)
{
    uint64_t               count;
    ngx_queue_t           *q;
    ngx_connection_t      *c;
    ngx_http_isapi_ctx_t  *ctx;

    while (read(ngx_http_isapi_notify_conn->fd, &count, sizeof(count)) > 0) {
        /* drained */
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


static void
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


static void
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


static void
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


static void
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


/* access log variables */

static ngx_int_t
ngx_http_isapi_status_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_uint_t             status;
    ngx_http_isapi_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r->main, ngx_http_isapi_module);

    if (ctx && ctx->log_status) {
        status = ctx->log_status;

    } else if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else {
        status = 0;
    }

    v->data = ngx_pnalloc(r->pool, NGX_INT_T_LEN);
    if (v->data == NULL) {
        return NGX_ERROR;
    }

    v->len = ngx_sprintf(v->data, "%03ui", status) - v->data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


/* Milliseconds since the extension's request began (else since nginx read
 * the request line), with three decimals. */
static ngx_int_t
ngx_http_isapi_ms_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    int64_t                micros;
    struct timeval         tv;
    struct timespec        now;
    ngx_http_isapi_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r->main, ngx_http_isapi_module);

    if (ctx) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        micros = ((int64_t) now.tv_sec - ctx->start.tv_sec) * 1000000
                 + (now.tv_nsec - ctx->start.tv_nsec) / 1000;

    } else {
        ngx_gettimeofday(&tv);
        micros = ((int64_t) tv.tv_sec - r->start_sec) * 1000000
                 + (int64_t) tv.tv_usec - (int64_t) r->start_msec * 1000;
    }

    if (micros < 0) {
        micros = 0;
    }

    v->data = ngx_pnalloc(r->pool, NGX_INT64_LEN + 8);
    if (v->data == NULL) {
        return NGX_ERROR;
    }

    v->len = ngx_sprintf(v->data, "%L.%03L", micros / 1000, micros % 1000)
             - v->data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


/* The current time in UTC: 2026-12-22T13:17:40Z. */
static ngx_int_t
ngx_http_isapi_time_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_tm_t  tm;

    ngx_gmtime(ngx_time(), &tm);

    v->data = ngx_pnalloc(r->pool, sizeof("2026-12-22T13:17:40Z") - 1);
    if (v->data == NULL) {
        return NGX_ERROR;
    }

    v->len = ngx_sprintf(v->data, "%4d-%02d-%02dT%02d:%02d:%02dZ",
                         tm.ngx_tm_year, tm.ngx_tm_mon, tm.ngx_tm_mday,
                         tm.ngx_tm_hour, tm.ngx_tm_min, tm.ngx_tm_sec)
             - v->data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return NGX_OK;
}


static ngx_http_variable_t  ngx_http_isapi_vars[] = {

    { ngx_string("isapi_status"), NULL, ngx_http_isapi_status_variable, 0,
      NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("isapi_ms"), NULL, ngx_http_isapi_ms_variable, 0,
      NGX_HTTP_VAR_NOCACHEABLE, 0 },

    { ngx_string("isapi_time"), NULL, ngx_http_isapi_time_variable, 0,
      NGX_HTTP_VAR_NOCACHEABLE, 0 },

      ngx_http_null_variable
};


static ngx_int_t
ngx_http_isapi_add_variables(ngx_conf_t *cf)
{
    ngx_http_variable_t  *var, *v;

    for (v = ngx_http_isapi_vars; v->name.len; v++) {
        var = ngx_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return NGX_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return NGX_OK;
}


/* configuration */

static void *
ngx_http_isapi_create_main_conf(ngx_conf_t *cf)
{
    ngx_http_isapi_main_conf_t  *imcf;

    imcf = ngx_pcalloc(cf->pool, sizeof(ngx_http_isapi_main_conf_t));
    if (imcf == NULL) {
        return NULL;
    }

    if (ngx_array_init(&imcf->extensions, cf->pool, 4,
                       sizeof(ngx_http_isapi_extension_t *))
        != NGX_OK)
    {
        return NULL;
    }

    return imcf;
}


static void *
ngx_http_isapi_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_isapi_loc_conf_t  *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_isapi_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by ngx_pcalloc():
     *
     *     conf->extension = NULL;
     *     conf->script_name = { 0, NULL };
     *     conf->thread_pool_name = { 0, NULL };
     *     conf->thread_pool = NULL;
     */

    return conf;
}


static char *
ngx_http_isapi_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_isapi_loc_conf_t *prev = parent;
    ngx_http_isapi_loc_conf_t *conf = child;

    ngx_conf_merge_str_value(conf->thread_pool_name, prev->thread_pool_name,
                             "");

    if (conf->extension == NULL) {
        return NGX_CONF_OK;
    }

    conf->thread_pool = ngx_thread_pool_add(cf, conf->thread_pool_name.len
                                                ? &conf->thread_pool_name
                                                : NULL);
    if (conf->thread_pool == NULL) {
        return NGX_CONF_ERROR;
    }

    return NGX_CONF_OK;
}


static void
ngx_http_isapi_unload(void *data)
{
    ngx_http_isapi_extension_t  *ext = data;

    if (ext->handle) {
        dlclose(ext->handle);
    }
}


/* Loads an extension once per configuration. */
static ngx_http_isapi_extension_t *
ngx_http_isapi_load(ngx_conf_t *cf, ngx_str_t *path)
{
    char                         *error;
    void                         *symbol[3];
    ngx_uint_t                    i;
    ngx_pool_cleanup_t           *cln;
    ngx_http_isapi_extension_t   *ext, **extp;
    ngx_http_isapi_main_conf_t   *imcf;
    static const char            *names[] = {
        "GetExtensionVersion", "HttpExtensionProc", "TerminateExtension"
    };

    imcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_isapi_module);

    extp = imcf->extensions.elts;
    for (i = 0; i < imcf->extensions.nelts; i++) {
        if (extp[i]->path.len == path->len
            && ngx_strncmp(extp[i]->path.data, path->data, path->len) == 0)
        {
            return extp[i];
        }
    }

    ext = ngx_pcalloc(cf->pool, sizeof(ngx_http_isapi_extension_t));
    cln = ngx_pool_cleanup_add(cf->pool, 0);
    extp = ngx_array_push(&imcf->extensions);
    if (ext == NULL || cln == NULL || extp == NULL) {
        return NULL;
    }

    ext->path = *path;

    ext->handle = dlopen((char *) path->data, RTLD_NOW | RTLD_LOCAL);
    if (ext->handle == NULL) {
        error = dlerror();
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "cannot load ISAPI extension \"%V\": %s", path,
                           error ? error : "unknown error");
        return NULL;
    }

    cln->handler = ngx_http_isapi_unload;
    cln->data = ext;

    for (i = 0; i < 3; i++) {
        symbol[i] = dlsym(ext->handle, names[i]);
        if (symbol[i] == NULL) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "ISAPI extension \"%V\" lacks the entry point %s",
                               path, names[i]);
            return NULL;
        }
    }

    ext->get_extension_version = (PFN_GETEXTENSIONVERSION) symbol[0];
    ext->http_extension_proc = (PFN_HTTPEXTENSIONPROC) symbol[1];
    ext->terminate_extension = (PFN_TERMINATEEXTENSION) symbol[2];

    *extp = ext;

    return ext;
}


static char *
ngx_http_isapi(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_isapi_loc_conf_t *ilcf = conf;

    ngx_str_t                 *value, path;
    ngx_http_core_loc_conf_t  *clcf;

    if (ilcf->extension) {
        return "is duplicate";
    }

    value = cf->args->elts;
    path = value[1];

    if (ngx_conf_full_name(cf->cycle, &path, 0) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    ilcf->extension = ngx_http_isapi_load(cf, &path);
    if (ilcf->extension == NULL) {
        return NGX_CONF_ERROR;
    }

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_isapi_handler;

    /* the location's prefix is SCRIPT_NAME, without a trailing "/" */

#if (NGX_PCRE)
    if (clcf->regex == NULL)
#endif
    if (!clcf->named && !clcf->noname) {
        ilcf->script_name = clcf->name;
        while (ilcf->script_name.len
               && ilcf->script_name.data[ilcf->script_name.len - 1] == '/')
        {
            ilcf->script_name.len--;
        }
    }

    return NGX_CONF_OK;
}


/* process start and end */

static ngx_int_t
ngx_http_isapi_init_process(ngx_cycle_t *cycle)
{
    int                          fd;
    ngx_uint_t                   i;
    ngx_connection_t            *c;
    HSE_VERSION_INFO             version;
    ngx_http_isapi_extension_t **extp;
    ngx_http_isapi_main_conf_t  *imcf;

    if (ngx_process != NGX_PROCESS_WORKER && ngx_process != NGX_PROCESS_SINGLE) {
        return NGX_OK;
    }

    imcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_isapi_module);
    if (imcf == NULL || imcf->extensions.nelts == 0) {
        return NGX_OK;
    }

    ngx_http_isapi_cycle = cycle;
    ngx_queue_init(&ngx_http_isapi_ready);

    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, ngx_errno, "eventfd() failed");
        return NGX_ERROR;
    }

    c = ngx_get_connection(fd, cycle->log);
    if (c == NULL) {
        close(fd);
        return NGX_ERROR;
    }

    c->read->handler = ngx_http_isapi_notified;
    c->read->log = cycle->log;

    if (ngx_handle_read_event(c->read, 0) != NGX_OK) {
        ngx_close_connection(c);
        return NGX_ERROR;
    }

    ngx_http_isapi_notify_conn = c;

    extp = imcf->extensions.elts;
    for (i = 0; i < imcf->extensions.nelts; i++) {
        ngx_memzero(&version, sizeof(HSE_VERSION_INFO));

        if (!extp[i]->get_extension_version(&version)) {
            ngx_log_error(NGX_LOG_EMERG, cycle->log, 0,
                          "ISAPI extension \"%V\" refused to start: "
                          "GetExtensionVersion returned FALSE",
                          &extp[i]->path);
            return NGX_ERROR;
        }

        extp[i]->started = 1;
        version.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';

        ngx_log_error(NGX_LOG_NOTICE, cycle->log, 0,
                      "ISAPI extension \"%V\": \"%s\", ISAPI version %uD.%uD",
                      &extp[i]->path, version.lpszExtensionDesc,
                      version.dwExtensionVersion >> 16,
                      version.dwExtensionVersion & 0xffff);
    }

    return NGX_OK;
}


static void
ngx_http_isapi_exit_process(ngx_cycle_t *cycle)
{
    ngx_uint_t                   i;
    ngx_http_isapi_extension_t **extp;
    ngx_http_isapi_main_conf_t  *imcf;

    if (ngx_http_isapi_cycle == NULL) {
        return;
    }

    /* the thread pools have stopped: no extension call is running */

    imcf = ngx_http_cycle_get_module_main_conf(ngx_http_isapi_cycle,
                                               ngx_http_isapi_module);

    extp = imcf->extensions.elts;
    for (i = 0; i < imcf->extensions.nelts; i++) {
        if (extp[i]->started) {
            extp[i]->terminate_extension(HSE_TERM_MUST_UNLOAD);
            extp[i]->started = 0;
        }
    }

    if (ngx_http_isapi_notify_conn) {
        ngx_close_connection(ngx_http_isapi_notify_conn);
        ngx_http_isapi_notify_conn = NULL;
    }

    ngx_http_isapi_cycle = NULL;
}
