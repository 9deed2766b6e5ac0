
/*
 * The server variables and the control block, made by the event loop before
 * the extension's task is posted.
 */

#include "ngx_http_isapi.h"


/* server variables */

/* A new variable with room for a value of len bytes and its NUL. */
static ngx_http_isapi_var_t *
ngx_http_isapi_push_var(ngx_array_t *vars, ngx_pool_t *pool, u_char *name,
    size_t len)
{
    /* The returned pointer is good only until the next push, because ngx_array_push moves the
       elements when the array has to grow. The caller fills in the value and its closing NUL. */
    ngx_http_isapi_var_t  *v;

    v = ngx_array_push(vars);
    if (v == NULL) {
        return NULL;
    }

    /* The name is kept by pointer, not copied, so it must be NUL-terminated and live as long as
       the variables: a string literal or memory from the request pool. */
    v->name.data = name;
    v->name.len = ngx_strlen(name);
    v->value.data = ngx_pnalloc(pool, len + 1);
    if (v->value.data == NULL) {
        return NULL;
    }

    v->value.len = len;

    return v;
}


/* Copies the value into the pool, so a caller may pass a stack buffer and reuse it at once, as
   ngx_http_isapi_prepare does with its port buffer. */
static ngx_http_isapi_var_t *
ngx_http_isapi_add_var(ngx_array_t *vars, ngx_pool_t *pool, const char *name,
    u_char *value, size_t len)
{
    ngx_http_isapi_var_t  *v;

    v = ngx_http_isapi_push_var(vars, pool, (u_char *) name, len);
    if (v == NULL) {
        return NULL;
    }

    /* an empty value may come without any storage */
    if (len != 0) {
        ngx_memcpy(v->value.data, value, len);
    }
    v->value.data[len] = '\0';

    return v;
}


/* "HTTP_" and the header name upper-cased with "-" as "_" */
static u_char *
ngx_http_isapi_header_var_name(ngx_pool_t *pool, ngx_str_t *key)
{
    u_char      *name, c;
    ngx_uint_t   i;

    /* Five bytes for the prefix and one for the NUL: "Accept-Language" has 15 bytes, so 21 are
       taken for "HTTP_ACCEPT_LANGUAGE". */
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


/* Gathers the kept headers into two parallel arrays, names[i] belonging to headers[i], and makes
   the joined variables, ALL_HTTP and ALL_RAW from them without walking nginx's list again. */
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
            /* a name with "_" would read like one with "-"
             * ("Transfer_Encoding"), even where underscores_in_headers
             * lets nginx keep it */
            if (h[i].hash == 0
                || ngx_strlchr(h[i].key.data, h[i].key.data + h[i].key.len,
                               '_'))
            {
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

        /* An earlier entry with this name has already joined its repeats. With X-A, X-B, X-A the
           third finds the first at j = 0 and is passed over. */
        for (j = 0; j < i; j++) {
            if (ngx_strcmp(names[j], names[i]) == 0) {
                break;
            }
        }

        if (j < i) {
            continue;
        }

        /* Measure first: the values "a" and "bc" need 1 + 2 + 2 = 5 bytes for "a, bc". The copying
           loop below must pick the same entries and separators, or it would overrun the buffer. */
        len = 0;
        first = 1;
        for (j = i; j < n; j++) {
            if (ngx_strcmp(names[j], names[i]) == 0) {
                len += (first ? 0 : 2) + headers[j]->value.len;
                first = 0;
            }
        }

        v = ngx_http_isapi_push_var(vars, r->pool, names[i], len);
        if (v == NULL) {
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

    v = ngx_http_isapi_push_var(vars, r->pool, (u_char *) "ALL_HTTP", all_http);
    if (v == NULL) {
        return NGX_ERROR;
    }

    p = v->value.data;
    /* The last element is ALL_HTTP itself, pushed just now, and is left out. */
    for (i = 0; i < vars->nelts - 1; i++) {
        ngx_http_isapi_var_t  *hv = &((ngx_http_isapi_var_t *) vars->elts)[i];

        /* all_http counts only the variables made in this function, so no caller may add a name
           starting with "HTTP_" beforehand, or this loop would write more than was allocated.
           "HTTPS" does not match, as its fifth byte is not "_". */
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

    v = ngx_http_isapi_push_var(vars, r->pool, (u_char *) "ALL_RAW", all_raw);
    if (v == NULL) {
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
    /* The result points into the Host header or at the caller's local address and is not
       NUL-terminated at its length. */
    u_char     *end;
    ngx_str_t   host;

    if (r->headers_in.host == NULL || r->headers_in.host->value.len == 0) {
        return *local;
    }

    host = r->headers_in.host->value;

    /* An IPv6 address in brackets has colons of its own, so the cut comes after the "]":
       "[::1]:8080" becomes "[::1]". Without a "]" the whole value is kept. */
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


/* The index that GetServerVariable looks names up in: a table of at least
 * twice as many slots as variables, the first variable of a name kept. */
static ngx_int_t
ngx_http_isapi_index_vars(ngx_pool_t *pool, ngx_http_isapi_ctx_t *ctx)
{
    ngx_uint_t              i, size;
    ngx_http_isapi_var_t   *v, **index, **slot;

    /* The size stays a power of two so that size - 1 works as a bit mask: 45 variables need 90
       slots and get 128. */
    for (size = 64; size < 2 * ctx->nvars; size *= 2) { /* void */ }

    /* The memory has to be zeroed, as NULL marks a free slot. */
    index = ngx_pcalloc(pool, size * sizeof(ngx_http_isapi_var_t *));
    if (index == NULL) {
        return NGX_ERROR;
    }

    for (i = 0; i < ctx->nvars; i++) {
        /* The slots point into ctx->vars, so no variable may be added after this: growth would
           move the elements. */
        v = &ctx->vars[i];
        slot = ngx_http_isapi_var_slot(index, size - 1, v->name.data);

        if (*slot == NULL) {
            *slot = v;
        }
    }

    ctx->index = index;
    ctx->index_mask = size - 1;

    return NGX_OK;
}


/* Makes the control block last, because it points at the variables' values and the read-ahead
   buffer. Everything allocated here comes from r->pool and lives as long as the request. On
   NGX_ERROR ctx may be partly filled. */
ngx_int_t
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

    /* len goes in as the room in addr and comes back as the length of the text. The call also
       completes c->local_sockaddr where needed, so it has to come before SERVER_PORT is made. */
    local.len = NGX_SOCKADDR_STRLEN;
    local.data = addr;
    if (ngx_connection_local_sockaddr(c, &local, 0) != NGX_OK) {
        return NGX_ERROR;
    }

    /* With "/app" as the script name, "/app/x/y" gives "/x/y". This relies on the URI being at
       least as long as the script name. */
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

    /* The order of the first five is fixed: the control block takes the method, path and query
       string from v[0], v[1] and v[4]. Optional variables have to come after them. */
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

    /* Taken only now, after the last push, because the array may have moved while it grew. */
    ctx->vars = vars.elts;
    ctx->nvars = vars.nelts;

    if (ngx_http_isapi_index_vars(r->pool, ctx) != NGX_OK) {
        return NGX_ERROR;
    }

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
            /* i moves on only past a piece with bytes, so the entry of an empty buffer is
               overwritten by the next: lengths 10, 0 and 5 leave two pieces and a total of 15. */
            piece = &ctx->pieces[i];

            /* Nothing is copied: a piece refers to nginx's own buffer or open file, which must
               stay in place while the extension reads. A NULL pos marks a piece that lies in a
               file. */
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

    /* Only the buffer is made here; no body bytes are put into it yet. The extra byte keeps the
       allocation above zero for an empty body. */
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
    /* The extension hands ConnID back to the callbacks, which is how they find this request. */
    ecb->ConnID = ctx;
    ecb->dwHttpStatusCode = 200;

    v = ctx->vars;
    ecb->lpszMethod = (LPSTR) v[0].value.data;
    ecb->lpszPathInfo = (LPSTR) v[1].value.data;
    ecb->lpszQueryString = (LPSTR) v[4].value.data;
    /* Points at the NUL that ends PATH_INFO, giving an empty string instead of a null pointer. */
    ecb->lpszPathTranslated = (LPSTR) v[1].value.data + v[1].value.len;

    ecb->lpszContentType = ecb->lpszPathTranslated;
    /* CONTENT_TYPE has no fixed index, since CONTENT_LENGTH before it is optional too, so it is
       looked for by name. Without it the empty string set above stays. */
    for (i = 0; i < ctx->nvars; i++) {
        if (ngx_strcmp(v[i].name.data, "CONTENT_TYPE") == 0) {
            ecb->lpszContentType = (LPSTR) v[i].value.data;
        }
    }

    /* In ISAPI 0xFFFFFFFF means that the extension must read until no data is left. Chunked
       requests get it whatever total is; a longer body gets it because a DWORD cannot hold its
       length. */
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
