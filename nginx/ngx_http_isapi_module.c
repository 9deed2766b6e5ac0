
/*
 * ngx_http_isapi_module: the directives, the content handler that reads the
 * body and posts the extension's task, the access-log variables, and the
 * extensions' start and end in each worker.
 */

#include "ngx_http_isapi.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/mman.h>


static ngx_int_t ngx_http_isapi_handler(ngx_http_request_t *r);
static void ngx_http_isapi_body_read(ngx_http_request_t *r);
static ngx_int_t ngx_http_isapi_add_variables(ngx_conf_t *cf);
static void *ngx_http_isapi_create_main_conf(ngx_conf_t *cf);
static void *ngx_http_isapi_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_isapi_merge_loc_conf(ngx_conf_t *cf, void *parent,
    void *child);
static char *ngx_http_isapi(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_isapi_init_process(ngx_cycle_t *cycle);
static void ngx_http_isapi_exit_process(ngx_cycle_t *cycle);
static void ngx_http_isapi_trim(ngx_event_t *ev);

/* blocks up to this size come from the arena, larger ones are mapped */
#define NGX_HTTP_ISAPI_MMAP_THRESHOLD  (32 * 1024 * 1024)
/* free memory at the arena's top handed back on a free past this */
#define NGX_HTTP_ISAPI_TRIM_THRESHOLD  (64 * 1024 * 1024)
/* milliseconds without an extension call ending before the idle trim */
#define NGX_HTTP_ISAPI_TRIM_IDLE       250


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

    { ngx_string("isapi_call_on_loop"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_FLAG,
      ngx_conf_set_flag_slot,
      NGX_HTTP_LOC_CONF_OFFSET,
      offsetof(ngx_http_isapi_loc_conf_t, call_on_loop),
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


/* wakes the event loop when the extensions' threads have news */
ngx_connection_t   *ngx_http_isapi_notify_conn;
pthread_t           ngx_http_isapi_loop_thread;
static ngx_cycle_t *ngx_http_isapi_cycle;

/* the idle trim, on the event loop */
static ngx_event_t  ngx_http_isapi_trim_event;
static ngx_uint_t   ngx_http_isapi_running;     /* extension calls posted, not ended */
static ngx_uint_t   ngx_http_isapi_ended;       /* extension calls ended */
static ngx_uint_t   ngx_http_isapi_ended_seen;  /* as the trim timer last saw it */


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
    ctx->sent_tail = &ctx->sent;
    clock_gettime(CLOCK_MONOTONIC, &ctx->start);

    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    cln->handler = ngx_http_isapi_cleanup;
    cln->data = ctx;

    ctx->handoff = ngx_http_isapi_handoff_create(ctx);
    if (ctx->handoff == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    ngx_http_set_ctx(r, ctx, ngx_http_isapi_module);

    if (ngx_http_isapi_prepare(r, ctx) != NGX_OK) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    task->handler = ngx_http_isapi_run;
    task->event.handler = ngx_http_isapi_task_done;
    task->event.data = ctx;

    if (!ilcf->call_on_loop
        && ngx_thread_task_post(ilcf->thread_pool, task) != NGX_OK)
    {
        /* the thread pool's queue is full */
        ctx->log_status = NGX_HTTP_SERVICE_UNAVAILABLE;
        ngx_http_finalize_request(r, NGX_HTTP_SERVICE_UNAVAILABLE);
        return;
    }

    ctx->posted = 1;
    ngx_http_isapi_running++;

    /* the request and its pool stay until the extension is done */
    r->main->blocked++;
    r->read_event_handler = ngx_http_isapi_read_handler;
    r->write_event_handler = ngx_http_isapi_write_handler;

    /* A client that closed as soon as it had sent its request: with
     * edge-triggered events its close was reported before the handler
     * above was set, and no new event comes; the handler looks once. As
     * nginx's own proxy, a client that shuts its side has left. */
    if (r->connection->read->ready || r->connection->read->pending_eof) {
        ngx_post_event(r->connection->read, &ngx_posted_events);
    }

    /* a graceful stop waits for requests that have a timer */
    ctx->alive.handler = ngx_http_isapi_alive;
    ctx->alive.data = ctx;
    ctx->alive.log = r->connection->log;
    ngx_add_timer(&ctx->alive, 3600000);

    if (ilcf->call_on_loop) {
        /* HttpExtensionProc here and now; its completions still run on the
         * pool */
        ngx_http_isapi_run(ctx, r->connection->log);
        ngx_http_isapi_task_done(&task->event);
    }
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


/* The texts the extension gave HSE_APPEND_LOG_PARAMETER, "; " between. */
static ngx_int_t
ngx_http_isapi_log_parameter_variable(ngx_http_request_t *r,
    ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_isapi_ctx_t  *ctx;

    ctx = ngx_http_get_module_ctx(r->main, ngx_http_isapi_module);

    if (ctx == NULL || ctx->log_parameter.len == 0) {
        v->not_found = 1;
        return NGX_OK;
    }

    v->data = ctx->log_parameter.data;
    v->len = ctx->log_parameter.len;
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

    { ngx_string("isapi_log_parameter"), NULL,
      ngx_http_isapi_log_parameter_variable, 0, NGX_HTTP_VAR_NOCACHEABLE, 0 },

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

    conf->call_on_loop = NGX_CONF_UNSET;

    return conf;
}


static char *
ngx_http_isapi_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_isapi_loc_conf_t *prev = parent;
    ngx_http_isapi_loc_conf_t *conf = child;

    ngx_conf_merge_str_value(conf->thread_pool_name, prev->thread_pool_name,
                             "");
    ngx_conf_merge_value(conf->call_on_loop, prev->call_on_loop, 0);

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

    /* closed only now: while it is loaded, its /proc name stays its own */
    if (ext->copy != NGX_INVALID_FILE) {
        close(ext->copy);
    }
}


/*
 * The extension runs from a private copy of its file: a sealed memory file
 * that holds the bytes the file had when the configuration was read. A file
 * copied over the installed one (the same inode) then changes nothing under
 * the running workers, whose mapped pages would otherwise change and crash
 * them; a file installed anew (a new inode) is taken up by the next reload,
 * since each copy is a library of its own to the loader. Returns the copy's
 * descriptor, or NGX_INVALID_FILE with the reason logged.
 */
static ngx_fd_t
ngx_http_isapi_copy(ngx_conf_t *cf, ngx_str_t *path)
{
    u_char           *p;
    ssize_t           n, w;
    ngx_fd_t          fd, copy;
    ngx_err_t         err;
    struct stat       info;
    static u_char     buf[65536];

    fd = open((char *) path->data, O_RDONLY | O_CLOEXEC);
    if (fd == NGX_INVALID_FILE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno,
                           "cannot load ISAPI extension \"%V\": open() failed",
                           path);
        return NGX_INVALID_FILE;
    }

    if (fstat(fd, &info) == -1 || !S_ISREG(info.st_mode)) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "cannot load ISAPI extension \"%V\": "
                           "not a regular file", path);
        close(fd);
        return NGX_INVALID_FILE;
    }

    copy = memfd_create("isapi-extension", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy == -1) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno,
                           "cannot load ISAPI extension \"%V\": "
                           "memfd_create() failed", path);
        close(fd);
        return NGX_INVALID_FILE;
    }

    for ( ;; ) {
        n = read(fd, buf, sizeof(buf));
        if (n == -1 && ngx_errno == NGX_EINTR) {
            continue;
        }

        if (n <= 0) {
            break;
        }

        for (p = buf; n > 0; p += w, n -= w) {
            w = write(copy, p, n);
            if (w == -1) {
                break;
            }
        }

        if (n > 0) {
            n = -1;
            break;
        }
    }

    err = ngx_errno;
    close(fd);

    if (n == -1) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, err,
                           "cannot load ISAPI extension \"%V\": "
                           "copying it failed", path);
        close(copy);
        return NGX_INVALID_FILE;
    }

    if (fcntl(copy, F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL)
        == -1)
    {
        ngx_conf_log_error(NGX_LOG_WARN, cf, ngx_errno,
                           "ISAPI extension \"%V\": sealing its copy failed",
                           path);
    }

    return copy;
}


/*
 * The loader names the copy after its descriptor; it is given the
 * configured path instead, so that an extension that finds its own file
 * (dladdr) to read the files beside it finds the installed one. The loader
 * frees the name when it unloads the library.
 */
static void
ngx_http_isapi_name(ngx_http_isapi_extension_t *ext)
{
    char             *name;
    struct link_map  *map;

    if (dlinfo(ext->handle, RTLD_DI_LINKMAP, &map) != 0 || map == NULL) {
        return;
    }

    name = malloc(ext->path.len + 1);
    if (name == NULL) {
        return;
    }

    ngx_memcpy(name, ext->path.data, ext->path.len + 1);
    free(map->l_name);
    map->l_name = name;
}


/* Loads an extension once per configuration. */
static ngx_http_isapi_extension_t *
ngx_http_isapi_load(ngx_conf_t *cf, ngx_str_t *path)
{
    char                         *error;
    void                         *symbol[3];
    u_char                        name[sizeof("/proc/self/fd/") + NGX_INT_T_LEN];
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

    ext->copy = ngx_http_isapi_copy(cf, path);
    if (ext->copy == NGX_INVALID_FILE) {
        return NULL;
    }

    cln->handler = ngx_http_isapi_unload;
    cln->data = ext;

    ngx_sprintf(name, "/proc/self/fd/%d%Z", ext->copy);

    ext->handle = dlopen((char *) name, RTLD_NOW | RTLD_LOCAL);
    if (ext->handle == NULL) {
        /* the loader's message names the copy: the path is named instead */
        error = dlerror();
        if (error && ngx_strncmp(error, name, ngx_strlen(name)) == 0
            && ngx_strncmp(error + ngx_strlen(name), ": ", 2) == 0)
        {
            error += ngx_strlen(name) + 2;
        }

        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "cannot load ISAPI extension \"%V\": %s", path,
                           error ? error : "unknown error");
        return NULL;
    }

    ngx_http_isapi_name(ext);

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

    /*
     * One malloc arena for all of the worker's threads, so that the memory
     * held follows the replies in flight rather than the number of threads:
     * each thread's own arena kept its last large reply (16 MB replies on 64
     * threads held a gigabyte), and malloc_trim cannot hand back the top of a
     * thread's arena. A freed reply buffer serves the next reply on any
     * thread, its pages already there: replies up to the threshold come from
     * the arena, which is not trimmed on each free (a mapped or trimmed reply
     * has its pages faulted in and zeroed afresh, which cost two thirds of
     * the 4 MiB relay). Once the worker is idle, the trim timer hands the
     * free memory back.
     */
    if (mallopt(M_ARENA_MAX, 1) != 1
        || mallopt(M_MMAP_THRESHOLD, NGX_HTTP_ISAPI_MMAP_THRESHOLD) != 1
        || mallopt(M_TRIM_THRESHOLD, NGX_HTTP_ISAPI_TRIM_THRESHOLD) != 1)
    {
        ngx_log_error(NGX_LOG_WARN, cycle->log, 0, "mallopt() failed");
    }

    ngx_http_isapi_trim_event.handler = ngx_http_isapi_trim;
    ngx_http_isapi_trim_event.log = cycle->log;
    ngx_http_isapi_trim_event.cancelable = 1;

    ngx_http_isapi_cycle = cycle;
    ngx_http_isapi_loop_thread = pthread_self();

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

    if (ngx_http_isapi_trim_event.timer_set) {
        ngx_del_timer(&ngx_http_isapi_trim_event);
    }

    if (ngx_http_isapi_notify_conn) {
        ngx_close_connection(ngx_http_isapi_notify_conn);
        ngx_http_isapi_notify_conn = NULL;
    }

    ngx_http_isapi_cycle = NULL;
}


/*
 * An extension call has ended. A quarter second after the last one, with
 * none running, the idle trim hands freed memory back to the system; under
 * load it never runs, so that the next large reply finds its memory ready.
 */
void
ngx_http_isapi_call_ended(void)
{
    ngx_http_isapi_running--;
    ngx_http_isapi_ended++;

    if (!ngx_http_isapi_trim_event.timer_set) {
        ngx_http_isapi_ended_seen = ngx_http_isapi_ended;
        ngx_add_timer(&ngx_http_isapi_trim_event, NGX_HTTP_ISAPI_TRIM_IDLE);
    }
}


static void
ngx_http_isapi_trim(ngx_event_t *ev)
{
    if (ngx_http_isapi_ended != ngx_http_isapi_ended_seen) {
        ngx_http_isapi_ended_seen = ngx_http_isapi_ended;
        ngx_add_timer(ev, NGX_HTTP_ISAPI_TRIM_IDLE);
        return;
    }

    /* a call still running arms the timer again when it ends */
    if (ngx_http_isapi_running == 0) {
        malloc_trim(0);
    }
}
