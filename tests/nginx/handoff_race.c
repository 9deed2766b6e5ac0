/*
 * The nginx module's hand-off (nginx/ngx_http_isapi_handoff.c) driven
 * outside nginx, to be built with -fsanitize=thread: one thread plays the
 * worker's event loop, one thread per request plays the extension, in the
 * ways an extension uses it: raw output and header calls, log texts, a
 * writer held back by a full queue, HSE_STATUS_PENDING ended from a thread
 * of its own, and a client that goes away while the writer waits. The
 * loop checks what arrives (every byte in order, the head before the body,
 * the end once), so the run also fails on a lost wake-up or a lost byte.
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


enum { KIND_RAW, KIND_HEADER, KIND_PENDING, KIND_GONE, KINDS };

#define REQUESTS   16          /* at once, per round */
#define WRITES     64          /* per request */
#define WRITE_LEN  (NGX_HTTP_ISAPI_QUEUE_MAX / 8)


typedef struct {
    int                        kind;
    ngx_http_isapi_handoff_t  *handoff;
    pthread_t                  thread;
    pthread_t                  late;        /* KIND_PENDING's own thread */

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


static sem_t  wakeups;
static int    failures;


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
        error = ngx_http_isapi_handoff_write(rq->handoff, chunk, never_stop,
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
    ngx_http_isapi_handoff_session_done(rq->handoff, &wake);
    wake_if(wake);

    return NULL;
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
    if (rq->kind == KIND_GONE && rq->received >= NGX_HTTP_ISAPI_QUEUE_MAX
        && !rq->gone)
    {
        ngx_http_isapi_handoff_gone(rq->handoff);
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
    if (rq->held && rq->kind != KIND_GONE) {
        ngx_http_isapi_handoff_release(rq->handoff, rq->held);
        rq->held = 0;
    }

    if (news.finished) {
        ngx_http_isapi_handoff_unready(rq->handoff);
        rq->ended = 1;
    }
}


static int
run_round(int round)
{
    int                ended, i, spins;
    void              *owner;
    request_t          rqs[REQUESTS];
    struct timespec    until;

    memset(rqs, 0, sizeof(rqs));

    for (i = 0; i < REQUESTS; i++) {
        rqs[i].kind = (i + round) % KINDS;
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

        if (rq->kind == KIND_PENDING) {
            pthread_join(rq->late, NULL);
        }

        if (rq->logs != 2) {
            fail(rq, "log texts lost");
        }

        if (rq->kind == KIND_GONE) {
            if (rq->write_error != ERROR_NETNAME_DELETED) {
                fail(rq, "the writer went on after the client had gone");
            }

        } else if (rq->write_error || rq->received
                   != (size_t) WRITES * WRITE_LEN)
        {
            fail(rq, "body bytes lost");
        }

        if (rq->heads != (rq->kind == KIND_HEADER)
            || rq->raw_seen != (rq->kind != KIND_HEADER))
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
