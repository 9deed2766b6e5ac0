/*
 * The nginx module's hand-off (nginx/ngx_http_isapi_handoff.c) driven
 * outside nginx, to be built with -fsanitize=thread: one thread plays the
 * worker's event loop, one thread per request plays the extension, in the
 * ways an extension uses it: raw output and header calls, log texts, a
 * writer held back by a full queue, HSE_STATUS_PENDING ended from a thread
 * of its own, and a client that goes away while the writer waits; and the
 * asynchronous calls from the extension's own thread: writes held back by
 * a full queue, reads, and a client that goes away while a write waits,
 * each completion on a thread that plays the pool's. The loop checks what
 * arrives (every byte in order, the head before the body, the end once),
 * so the run also fails on a lost wake-up, a lost byte or a lost
 * completion.
 *
 *   handoff_race [ROUNDS]    exits 0 when every request ended as it should
 */

#define _GNU_SOURCE

#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ngx_http_isapi_handoff.h"


/* what the header calls carry; only the pointer matters here */
struct ngx_http_isapi_head_s {
    int  marker;
};


enum {
    KIND_RAW, KIND_HEADER, KIND_PENDING, KIND_GONE, KIND_ASYNC_WRITE,
    KIND_ASYNC_READ, KIND_ASYNC_GONE, KINDS
};

#define REQUESTS   16          /* at once, per round */
#define WRITES     64          /* per request */
#define WRITE_LEN  (NGX_HTTP_ISAPI_QUEUE_MAX / 8)


typedef struct {
    int                        kind;
    ngx_http_isapi_handoff_t  *handoff;
    pthread_t                  thread;
    pthread_t                  late;        /* the PENDING kinds' own thread */

    /* the asynchronous kinds: the completion, as the extension sees it */
    sem_t                      completed;
    DWORD                      bytes;
    DWORD                      error;
    int                        ops;         /* the loop's: tasks not joined */

    /* the extension's side */
    int                        writes_ok;
    DWORD                      write_error;

    /* the event loop's side */
    size_t                     received;    /* body bytes, checked in order */
    int                        heads;
    int                        logs;
    int                        raw_seen;
    int                        ended;
    int                        task_done;
    int                        gone;
    size_t                     held;        /* taken, not yet released */
} request_t;


/* A task of the "thread pool": one thread per operation posted. */
typedef struct task_s  task_t;

struct task_s {
    task_t                    *next;
    request_t                 *rq;
    int                        kind;
    pthread_t                  thread;
};


static sem_t    wakeups;
static int      failures;
static task_t  *tasks;          /* the loop's */


static void
fail(request_t *rq, const char *what)
{
    fprintf(stderr, "handoff_race: request of kind %d: %s\n", rq->kind, what);
    failures++;
}


static int
never_stop(void)
{
    return 0;
}


static void
wake_if(int wake)
{
    if (wake) {
        sem_post(&wakeups);
    }
}


static ngx_http_isapi_chunk_t *
make_chunk(size_t at, size_t len)
{
    size_t                   i;
    ngx_http_isapi_chunk_t  *chunk;

    chunk = malloc(sizeof(ngx_http_isapi_chunk_t) + len);
    if (chunk == NULL) {
        abort();
    }

    for (i = 0; i < len; i++) {
        chunk->data[i] = (unsigned char) ((at + i) % 251);
    }

    chunk->len = len;
    chunk->next = NULL;
    chunk->buf = NULL;

    return chunk;
}


static void
write_all(request_t *rq)
{
    int                      i, wake;
    DWORD                    error;
    ngx_http_isapi_chunk_t  *chunk;

    for (i = 0; i < WRITES; i++) {
        chunk = make_chunk((size_t) i * WRITE_LEN, WRITE_LEN);
        error = ngx_http_isapi_handoff_write(rq->handoff, chunk, 1, never_stop,
                                             &wake);
        if (error) {
            free(chunk);
            rq->write_error = error;
            return;
        }

        rq->writes_ok++;
        wake_if(wake);
    }
}


static void
log_text(request_t *rq, const char *text)
{
    int                      wake;
    size_t                   len = strlen(text);
    ngx_http_isapi_chunk_t  *chunk;

    chunk = make_chunk(0, len);
    memcpy(chunk->data, text, len);
    ngx_http_isapi_handoff_log(rq->handoff, chunk, &wake);
    wake_if(wake);
}


static void *
late_session(void *data)
{
    int         wake;
    request_t  *rq = data;

    write_all(rq);
    ngx_http_isapi_handoff_session_done(rq->handoff, HSE_STATUS_SUCCESS,
                                        &wake);
    wake_if(wake);

    return NULL;
}


static void WINAPI
completion(EXTENSION_CONTROL_BLOCK *ecb, PVOID context, DWORD bytes,
    DWORD error)
{
    request_t  *rq = context;

    rq->bytes = bytes;
    rq->error = error;
    sem_post(&rq->completed);
}


/* Starts an operation and waits for its completion (which may come before
 * the start returns); returns its error, or 1 for an operation refused or
 * a completion that is wrong or never comes. (That a second operation is
 * refused meanwhile is tested through nginx, where it can be made certain.) */
static DWORD
async_op(request_t *rq, int kind, void *buffer, size_t len)
{
    int              wake;
    struct timespec  until;

    if (ngx_http_isapi_handoff_start(rq->handoff, kind, buffer, len, &wake)
        != 0)
    {
        return 1;
    }

    wake_if(wake);

    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    if (sem_timedwait(&rq->completed, &until) != 0) {
        return 1;
    }

    if (rq->error == 0 && rq->bytes != len) {
        return 1;
    }

    return rq->error;
}


/* The extension's own thread of the asynchronous kinds, after
 * HttpExtensionProc returned HSE_STATUS_PENDING: async writes of the
 * pattern (each buffer untouched until its completion), or async reads. */
static void *
async_session(void *data)
{
    int                      i, wake;
    DWORD                    error;
    request_t               *rq = data;
    unsigned char            read[64];
    ngx_http_isapi_chunk_t  *chunk;

    for (i = 0; i < WRITES; i++) {
        if (rq->kind == KIND_ASYNC_READ) {
            error = async_op(rq, NGX_HTTP_ISAPI_OP_READ, read, sizeof(read));

        } else {
            chunk = make_chunk((size_t) i * WRITE_LEN, WRITE_LEN);
            error = async_op(rq, NGX_HTTP_ISAPI_OP_WRITE, chunk->data,
                             WRITE_LEN);
            free(chunk);
        }

        if (error) {
            rq->write_error = error;
            break;
        }

        rq->writes_ok++;
    }

    ngx_http_isapi_handoff_session_done(rq->handoff, HSE_STATUS_SUCCESS,
                                        &wake);
    wake_if(wake);

    return NULL;
}


/* The pool's thread of an operation's task: what ngx_http_isapi_op_run
 * does, with a read that gets all it asks for. */
static void *
run_task(void *data)
{
    int                           wake;
    task_t                       *task = data;
    request_t                    *rq = task->rq;
    ngx_http_isapi_completion_t   done;

    wake = 0;

    if (task->kind == NGX_HTTP_ISAPI_OP_WRITE) {
        if (!ngx_http_isapi_handoff_write_step(rq->handoff, &done, &wake)) {
            wake_if(wake);
            return NULL;
        }

    } else {
        ngx_http_isapi_handoff_end(rq->handoff, 64, 0, &done);
    }

    wake_if(wake);
    done.callback(NULL, done.context, done.bytes, done.error);

    return NULL;
}


/* The event loop posts an operation's task. */
static void
post_task(request_t *rq, int kind)
{
    task_t  *task;

    if (kind == NGX_HTTP_ISAPI_OP_NONE) {
        return;
    }

    task = calloc(1, sizeof(task_t));
    if (task == NULL) {
        abort();
    }

    task->rq = rq;
    task->kind = kind;

    if (pthread_create(&task->thread, NULL, run_task, task) != 0) {
        abort();
    }

    task->next = tasks;
    tasks = task;
    rq->ops++;
}


/* HttpExtensionProc, as each kind of request uses the hand-off; the return
 * and the thread pool's completion event follow. */
static void *
extension(void *data)
{
    int                     wake;
    DWORD                   error, result;
    request_t              *rq = data;
    ngx_http_isapi_head_t  *head;

    result = HSE_STATUS_SUCCESS;
    log_text(rq, "started");

    switch (rq->kind) {

    case KIND_HEADER:
        head = malloc(sizeof(ngx_http_isapi_head_t));
        error = ngx_http_isapi_handoff_head(rq->handoff, head, &wake);
        if (error) {
            free(head);
            rq->write_error = error;
            break;
        }

        wake_if(wake);

        /* a second header call is refused */
        head = malloc(sizeof(ngx_http_isapi_head_t));
        if (ngx_http_isapi_handoff_head(rq->handoff, head, &wake)
            != ERROR_INVALID_PARAMETER)
        {
            rq->write_error = 1;
        }

        free(head);
        write_all(rq);
        break;

    case KIND_PENDING:
        if (pthread_create(&rq->late, NULL, late_session, rq) != 0) {
            abort();
        }

        result = HSE_STATUS_PENDING;
        break;

    case KIND_ASYNC_WRITE:
    case KIND_ASYNC_READ:
    case KIND_ASYNC_GONE:
        ngx_http_isapi_handoff_set_completion(rq->handoff, completion, rq);

        if (pthread_create(&rq->late, NULL, async_session, rq) != 0) {
            abort();
        }

        result = HSE_STATUS_PENDING;
        break;

    default:
        write_all(rq);
        break;
    }

    log_text(rq, "returning");
    ngx_http_isapi_handoff_returned(rq->handoff, result, &wake);
    wake_if(wake);

    return NULL;
}


static void
check_body(request_t *rq, ngx_http_isapi_chunk_t *chunk)
{
    size_t  i;

    for (i = 0; i < chunk->len; i++) {
        if (chunk->data[i] != (unsigned char) ((rq->received + i) % 251)) {
            fail(rq, "a body byte out of order");
            return;
        }
    }

    rq->received += chunk->len;
}


/* ngx_http_isapi_process, for the hand-off's part: takes the news, "sends"
 * it, releases what was sent, and ends the request once it is finished. */
static void
process(request_t *rq)
{
    ngx_http_isapi_news_t    news;
    ngx_http_isapi_chunk_t  *chunk, *next;

    if (rq->ended) {
        return;
    }

    ngx_http_isapi_handoff_take(rq->handoff, rq->task_done, &news);
    rq->raw_seen |= news.raw;
    post_task(rq, news.op);

    for (chunk = news.logs; chunk; chunk = next) {
        next = chunk->next;
        rq->logs++;
        free(chunk);
    }

    if (news.head) {
        if (rq->received) {
            fail(rq, "the head after body bytes");
        }

        rq->heads++;
        free(news.head);
    }

    for (chunk = news.chunks; chunk; chunk = next) {
        next = chunk->next;
        check_body(rq, chunk);
        rq->held += chunk->len;
        free(chunk);
    }

    /* the client that goes away does so once the writer is held back */
    if ((rq->kind == KIND_GONE || rq->kind == KIND_ASYNC_GONE)
        && rq->received >= NGX_HTTP_ISAPI_QUEUE_MAX && !rq->gone)
    {
        post_task(rq, ngx_http_isapi_handoff_gone(rq->handoff));
        rq->gone = 1;

        /*
         * The event loop goes on with other work before it takes the lock
         * again, as nginx's does. ThreadSanitizer orders accesses by the
         * locks taken between them: were the lock taken again at once, the
         * woken writer would be ordered after any access made here, and a
         * field written here without the lock would go unreported.
         */
        usleep(2000);
    }

    /* (a client that is going to go away reads nothing) */
    if (rq->held && rq->kind != KIND_GONE && rq->kind != KIND_ASYNC_GONE) {
        post_task(rq, ngx_http_isapi_handoff_release(rq->handoff, rq->held));
        rq->held = 0;
    }

    /* a task still to come back holds the request, as in the module */
    if (news.finished && rq->ops == 0) {
        ngx_http_isapi_handoff_unready(rq->handoff);
        rq->ended = 1;
    }
}


static int
run_round(int round)
{
    int                ended, i, spins;
    void              *owner;
    task_t            *task, **link;
    request_t          rqs[REQUESTS];
    struct timespec    until;

    memset(rqs, 0, sizeof(rqs));

    for (i = 0; i < REQUESTS; i++) {
        rqs[i].kind = (i + round) % KINDS;
        if (sem_init(&rqs[i].completed, 0, 0) != 0) {
            abort();
        }

        rqs[i].handoff = ngx_http_isapi_handoff_create(&rqs[i]);
        if (rqs[i].handoff == NULL
            || pthread_create(&rqs[i].thread, NULL, extension, &rqs[i]) != 0)
        {
            abort();
        }
    }

    ended = 0;

    /* bounded: a lost wake-up shows as a round that never ends */
    for (spins = 0; ended < REQUESTS && spins < 20000; spins++) {
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }

        (void) sem_timedwait(&wakeups, &until);

        while ((owner = ngx_http_isapi_next()) != NULL) {
            process(owner);
        }

        /* the completion events of the operations' tasks */
        for (link = &tasks; *link; /* void */ ) {
            task = *link;

            if (pthread_tryjoin_np(task->thread, NULL) != 0) {
                link = &task->next;
                continue;
            }

            *link = task->next;
            task->rq->ops--;
            process(task->rq);
            free(task);
        }

        /* the thread pool's completion event, once a thread has ended */
        for (i = 0; i < REQUESTS; i++) {
            if (!rqs[i].task_done && pthread_tryjoin_np(rqs[i].thread, NULL)
                                     == 0)
            {
                rqs[i].task_done = 1;
                process(&rqs[i]);
            }
        }

        for (ended = 0, i = 0; i < REQUESTS; i++) {
            ended += rqs[i].ended;
        }
    }

    for (i = 0; i < REQUESTS; i++) {
        request_t  *rq = &rqs[i];

        if (!rq->ended) {
            fail(rq, "never ended");
            continue;
        }

        if (rq->kind == KIND_PENDING || rq->kind >= KIND_ASYNC_WRITE) {
            pthread_join(rq->late, NULL);
        }

        sem_destroy(&rq->completed);

        if (rq->logs != 2) {
            fail(rq, "log texts lost");
        }

        if (rq->kind == KIND_GONE || rq->kind == KIND_ASYNC_GONE) {
            if (rq->write_error != ERROR_NETNAME_DELETED) {
                fail(rq, "the writer went on after the client had gone");
            }

        } else if (rq->kind == KIND_ASYNC_READ) {
            if (rq->write_error || rq->writes_ok != WRITES) {
                fail(rq, "an async read went wrong");
            }

        } else if (rq->write_error || rq->received
                   != (size_t) WRITES * WRITE_LEN)
        {
            fail(rq, "body bytes lost");
        }

        if (rq->heads != (rq->kind == KIND_HEADER)
            || rq->raw_seen != (rq->kind != KIND_HEADER
                                && rq->kind != KIND_ASYNC_READ))
        {
            fail(rq, "the head or raw output taken wrongly");
        }

        ngx_http_isapi_handoff_destroy(rq->handoff);
    }

    return failures == 0;
}


int
main(int argc, char **argv)
{
    int  round, rounds;

    rounds = (argc > 1) ? atoi(argv[1]) : 20;

    if (sem_init(&wakeups, 0, 0) != 0) {
        return 2;
    }

    for (round = 0; round < rounds; round++) {
        if (!run_round(round)) {
            return 1;
        }
    }

    printf("handoff_race: %d rounds of %d requests ended as they should\n",
           rounds, REQUESTS);

    return 0;
}
